// A recording cut short by a crash: the recorder of the running segment dies with SIGKILL, and
// the next recovery pass brings every segment into the library.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>

#include "capture/capture_types.hpp"
#include "capture/mic_engine.hpp"
#include "capture/recorder.hpp"
#include "capture/recorder_pid_file.hpp"
#include "core/store_fixture.hpp"
#include "finish/finish_fixtures.hpp"
#include "finish/recovery.hpp"
#include "finish/working_folder.hpp"
#include "runtime/fragmented_file.hpp"
#include "support/log_capture.hpp"
#include "support/time_scale.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void record_frames(capture::Recorder& recorder, std::uint64_t frames) {
  const auto deadline = std::chrono::steady_clock::now() + quorvane::testing::scaled(120s);
  while (recorder.shared->frames.load() < frames && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
}

class CrashRecovery : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The Wayland run records the real (still) desktop; every other run the synthetic source.
    const char* backend = std::getenv("QUORVANE_TEST_CAPTURE");
    if (backend && std::string_view(backend) == "wayland") {
      ::unsetenv("QUORVANE_CAPTURE_SOURCE");
    } else {
      ::setenv("QUORVANE_CAPTURE_SOURCE", "synthetic", 1);
    }
    capture::set_capture_long_edge(640);
  }
  void TearDown() override { capture::set_capture_long_edge(1920); }
};

TEST_F(CrashRecovery, KilledRecorderLeavesSegmentsRecoveryImports) {
  auto working = finish::captures_pending_dir();
  ASSERT_TRUE(working);
  const fs::path first = *working / "Recording 2025-03-07 14.05.09.mp4";
  const fs::path second = *working / "Recording 2025-03-07 14.05.09 (part 2).mp4";
  finish::write_recmeta(*working, "Recording 2025-03-07 14.05.09", false, true);

  // A closed segment (paused), then a running one whose recorder is killed mid-segment.
  auto closed = capture::start_screen_recording({first, capture::DisplayTarget{}, false, true, std::nullopt});
  ASSERT_TRUE(closed) << closed.error();
  record_frames(*closed, 36);
  capture::finalize_recorder(*closed);
  auto running = capture::start_screen_recording({second, capture::DisplayTarget{}, false, true, std::nullopt});
  ASSERT_TRUE(running) << running.error();
  // Past the first fragment's end (two seconds) by more than the encoder holds back.
  record_frames(*running, 96);
  ASSERT_EQ(::kill(running->capture->pid(), SIGKILL), 0);
  capture::abort_recorder(*running);

  const auto items = finish::recover_pending_captures(store(), *working, 0s);
  ASSERT_EQ(items.size(), 2u);
  for (const auto& item : items) {
    const Probed played = probe(media_root_ / item.rel_path);
    EXPECT_EQ(played.streams, (std::vector<std::string>{"video", "audio"})) << item.rel_path;
    EXPECT_GT(played.duration, 0.5) << item.rel_path;
    EXPECT_EQ(item.source, "capture-recovered");
  }
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
}

// What ffmpeg reports while decoding every frame of the file (empty: it plays cleanly).
std::string decode_errors(const fs::path& path) {
  SubprocessOptions options;
  options.program = "ffmpeg";
  options.args = {"-v", "error", "-i", path.string(), "-f", "null", "-"};
  auto done = run(std::move(options));
  return done ? done->stderr_text : done.error();
}

// Mean level in dB of the file's first audio track; -1000 without one.
double mean_volume_db(const fs::path& path) {
  SubprocessOptions options;
  options.program = "ffmpeg";
  options.args = {"-v", "info", "-nostats", "-i", path.string(), "-map", "0:a:0", "-af", "volumedetect", "-f", "null", "-"};
  auto done = run(std::move(options));
  if (!done || !done->success()) return -1000;
  const auto at = done->stderr_text.find("mean_volume: ");
  return at == std::string::npos ? -1000 : std::stod(done->stderr_text.substr(at + 13));
}

// The whole app dies mid-recording (SIGKILL) while the echo-cancelling microphone engine writes
// its take beside the screen movie: the recovered item carries that microphone, as a clean stop
// would have joined it.
TEST_F(CrashRecovery, AKilledRecordingWithTheEngineKeepsItsMicrophone) {
  auto working = finish::captures_pending_dir();
  ASSERT_TRUE(working);
  const std::string stem = "Recording 2025-03-07 15.00.00";
  const fs::path movie = *working / (stem + ".mp4");
  const fs::path take = finish::mic_take_path(movie);
  finish::write_recmeta(*working, stem, true, false);

  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    // The recording as the app runs it: the screen without sound, the microphone in the engine.
    // Both are the synthetic sources in every run (a Wayland screen would first need its dialog),
    // and the microphone's tone can be looked for.
    ::setenv("QUORVANE_CAPTURE_SOURCE", "synthetic", 1);
    auto recorder = capture::start_screen_recording({movie, capture::DisplayTarget{}, false, false, std::nullopt});
    if (!recorder) ::_exit(2);
    capture::MicEngine engine({.echo_cancellation = true});
    if (!engine.start(take)) ::_exit(3);
    for (;;) ::pause();
  }
  const auto deadline = std::chrono::steady_clock::now() + scaled(120s);
  for (;;) {
    int status = 0;
    ASSERT_EQ(::waitpid(app, &status, WNOHANG), 0) << "the recording ended by itself: " << status;
    const auto layout = read_fragment_layout(movie);
    std::error_code error;
    const auto take_bytes = fs::file_size(take, error);
    // Two fragments of picture and over two seconds of microphone (float32 mono at 48 kHz).
    if (layout && layout->fragments >= 2 && !error && take_bytes > 2 * 48000 * 4) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the recording never got going";
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(::kill(app, SIGKILL), 0);
  ASSERT_EQ(::waitpid(app, nullptr, 0), app);

  const auto items = finish::recover_pending_captures(store(), *working, 0s);
  ASSERT_EQ(items.size(), 1u);
  const fs::path imported = media_root_ / items[0].rel_path;
  EXPECT_EQ(probe(imported).streams, (std::vector<std::string>{"video", "audio"}));
  EXPECT_GT(mean_volume_db(imported), -60.0) << "the microphone's sound is in the item";
  EXPECT_EQ(decode_errors(imported), "");
  EXPECT_FALSE(fs::exists(movie));
  EXPECT_FALSE(fs::exists(take)) << "the take went with its recording";
  EXPECT_FALSE(fs::exists(*working / "merged" / (stem + ".mp4")));
}

bool line_with(const std::vector<std::string>& lines, std::string_view text) {
  return std::ranges::any_of(lines, [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST_F(CrashRecovery, ACutShortLastFragmentIsDroppedAndTheItemLastsWhatIsLeft) {
  auto working = finish::captures_pending_dir();
  ASSERT_TRUE(working);
  // Five one-second fragments, the last cut in the middle of its samples as a kill leaves it.
  const fs::path path = *working / "Recording 2025-03-07 14.05.09.mp4";
  make_segment(path, 5, true);
  const auto whole = read_fragment_layout(path);
  ASSERT_TRUE(whole);
  ASSERT_GE(whole->fragments, 4u);
  fs::resize_file(path, whole->file_size - 2000);
  const auto cut = read_fragment_layout(path);
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->fragments, whole->fragments - 1);
  ASSERT_LT(cut->complete_end, cut->file_size);
  // What the complete fragments hold, measured on a copy cut there by hand.
  const fs::path reference = home_.root() / "reference.mp4";
  fs::copy_file(path, reference);
  fs::resize_file(reference, cut->complete_end);
  const double kept = probe(reference).duration;
  ASSERT_GT(kept, 2.5);
  ASSERT_LT(kept, probe(path).duration - 0.5) << "the fixture must overstate its length";

  LogCapture log;
  const auto items = finish::recover_pending_captures(store(), *working, 0s);
  ASSERT_EQ(items.size(), 1u);
  const fs::path imported = media_root_ / items[0].rel_path;
  EXPECT_EQ(decode_errors(imported), "");
  ASSERT_TRUE(items[0].duration_ms);
  EXPECT_NEAR(static_cast<double>(*items[0].duration_ms) / 1000, kept, 0.15);
  EXPECT_TRUE(line_with(log.texts(), "at its last complete fragment"));
}

TEST_F(CrashRecovery, LeftoversWithoutMediaGoWithTheirSidecarsAndMediaStays) {
  auto working = finish::captures_pending_dir();
  ASSERT_TRUE(working);
  // The header a recorder writes first (ftyp and an empty moov), from a real fragmented file.
  const fs::path sample = home_.root() / "sample.mp4";
  make_segment(sample, 2, true);
  std::uint64_t header_end = 0;
  {
    std::ifstream in(sample, std::ios::binary);
    std::array<unsigned char, 8> box{};
    while (in.read(reinterpret_cast<char*>(box.data()), 8)) {
      const std::uint64_t size = (std::uint64_t{box[0]} << 24) | (box[1] << 16) | (box[2] << 8) | box[3];
      if (std::string_view(reinterpret_cast<const char*>(box.data()) + 4, 4) == "moof") break;
      header_end += size;
      in.seekg(static_cast<std::streamoff>(header_end));
    }
  }
  ASSERT_GT(header_end, 28u);
  const std::string ftyp("\0\0\0\x14" "ftypisom\0\0\x02\0isom", 20);
  const std::string free_box("\0\0\0\x08" "free", 8);
  struct Case {
    const char* name;
    std::uint64_t header_bytes;  // of the sample; 0: the bytes below
    std::string bytes;
  };
  const Case cases[] = {
      {"Recording 2025-03-07 10.00.00.mov", 0, ftyp},
      {"Recording 2025-03-07 10.00.01.mp4", 0, ftyp + free_box},
      {"Recording 2025-03-07 10.00.02.mp4", header_end, ""},
      {"Recording 2025-03-07 10.00.03.mov", header_end, ""},
  };
  for (const auto& c : cases) {
    const fs::path path = *working / c.name;
    if (c.header_bytes > 0) {
      fs::copy_file(sample, path);
      fs::resize_file(path, c.header_bytes);
    } else {
      std::ofstream(path, std::ios::binary) << c.bytes;
    }
    const std::string stem = path.stem().string();
    finish::write_recmeta(*working, stem, true, false);
    std::ofstream(finish::notes_sidecar_path(*working, stem)) << "{\"offsetMs\":0,\"text\":\"n\",\"source\":\"app\"}\n";
    std::ofstream(finish::devtools_sidecar_path(path)) << "{}\n";
  }
  const fs::path with_media = *working / "Recording 2025-03-07 10.00.04.mp4";
  fs::copy_file(sample, with_media);

  LogCapture log;
  const auto items = finish::recover_pending_captures(store(), *working, 0s);
  ASSERT_EQ(items.size(), 1u) << "the file with media";
  for (const auto& c : cases) {
    const fs::path path = *working / c.name;
    const std::string stem = path.stem().string();
    EXPECT_FALSE(fs::exists(path)) << c.name;
    EXPECT_FALSE(fs::exists(finish::recmeta_path(*working, stem))) << c.name;
    EXPECT_FALSE(fs::exists(finish::notes_sidecar_path(*working, stem))) << c.name;
    EXPECT_FALSE(fs::exists(finish::devtools_sidecar_path(path))) << c.name;
  }
  EXPECT_TRUE(line_with(log.texts(), "removed partial recording without media (20 bytes)"));
  EXPECT_FALSE(line_with(log.texts(), "camera"));
}

// A fragmented MP4 being written by a recorder that is not this process's child's child: what
// an app's recorder looks like to the recovery pass of another process.
Result<Child> start_fragment_writer(const fs::path& path) {
  SubprocessOptions options;
  options.program = "ffmpeg";
  options.args = {"-v", "error", "-y", "-re", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=24", "-c:v", "libx264",
                  "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "24", "-movflags",
                  "+frag_keyframe+empty_moov+default_base_moof", "-flush_packets", "1", "-f", "mp4", path.string()};
  auto recorder = spawn(std::move(options));
  if (!recorder) return recorder;
  const auto deadline = std::chrono::steady_clock::now() + scaled(60s);
  for (;;) {
    const auto layout = read_fragment_layout(path);
    if (layout && layout->fragments >= 2) break;
    if (std::chrono::steady_clock::now() >= deadline) return fail("the recorder wrote no fragments");
    std::this_thread::sleep_for(20ms);
  }
  return recorder;
}

// A recorder a crashed run left running (its note beside the file, its owner gone) still
// writes into the working folder; the next recovery stops it, so the file it closes is imported.
TEST_F(CrashRecovery, ARecorderOfADeadRunIsStoppedBeforeItsFileIsRecovered) {
  auto working = finish::captures_pending_dir();
  ASSERT_TRUE(working);
  const fs::path path = *working / "Recording 2025-03-07 14.05.09.mp4";
  auto started_recorder = start_fragment_writer(path);
  ASSERT_TRUE(started_recorder) << started_recorder.error();
  Child& recorder = *started_recorder;
  // The owner: a process that has ended.
  auto owner = spawn(SubprocessOptions{.program = "true"});
  ASSERT_TRUE(owner);
  const pid_t dead_owner = owner->pid();
  ASSERT_TRUE(owner->wait());
  std::ofstream(capture::recorder_pid_path(path)) << recorder.pid() << ' ' << dead_owner << '\n';

  LogCapture log;
  const auto items = finish::recover_pending_captures(store(), *working, 0s);
  auto ended = recorder.wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 255) << "asked to finish its file (SIGINT), not killed";
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(decode_errors(media_root_ / items[0].rel_path), "");
  EXPECT_FALSE(fs::exists(capture::recorder_pid_path(path)));
  const auto lines = log.texts();
  const auto stopping = std::ranges::find_if(lines, [](const auto& l) { return l.find("stopping recorder") != std::string::npos; });
  const auto recovered =
      std::ranges::find_if(lines, [](const auto& l) { return l.find("recovered orphaned recording") != std::string::npos; });
  ASSERT_NE(stopping, lines.end());
  ASSERT_NE(recovered, lines.end());
  EXPECT_LT(stopping, recovered);
}

// The owner check itself: which note owners count as still running. A live owner is a running
// process (here a sleeping child of this test) with the noted start time; a note without a start
// time (an older run's) counts its owner alive while the recorder is still that owner's child.
TEST(RecorderOwner, AliveOnlyWhileTheNotedProcessRuns) {
  auto sleeper = spawn(SubprocessOptions{.program = "sleep", .args = {"60"}});
  ASSERT_TRUE(sleeper) << sleeper.error();
  const auto started = capture::process_start_time(sleeper->pid());
  ASSERT_TRUE(started);
  auto gone = spawn(SubprocessOptions{.program = "true"});
  ASSERT_TRUE(gone);
  const pid_t dead = gone->pid();
  ASSERT_TRUE(gone->wait());
  const pid_t self = ::getpid();
  const auto own_start = capture::process_start_time(self);
  ASSERT_TRUE(own_start);
  struct Case {
    const char* what;
    pid_t recorder;
    pid_t owner;
    std::optional<unsigned long long> start;
    bool alive;
  } cases[] = {
      {"running, start time matches", sleeper->pid(), sleeper->pid(), started, true},
      {"running, another start time (the pid was handed on)", sleeper->pid(), sleeper->pid(), *started + 1, false},
      {"ended", sleeper->pid(), dead, std::nullopt, false},
      {"ended, with a start time", sleeper->pid(), dead, 1234, false},
      {"this process", sleeper->pid(), self, own_start, true},
      {"this pid, with an earlier run's start time", sleeper->pid(), self, *own_start + 1, false},
      {"no start time, the recorder is its child", sleeper->pid(), self, std::nullopt, true},
      {"no start time, the recorder is not its child", sleeper->pid(), sleeper->pid(), std::nullopt, false},
      {"no owner", sleeper->pid(), 0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture::recorder_owner_alive(c.recorder, c.owner, c.start), c.alive) << c.what;
  }
  sleeper->kill_group();
  ASSERT_TRUE(sleeper->wait());
  EXPECT_FALSE(capture::recorder_owner_alive(sleeper->pid(), sleeper->pid(), started)) << "a zombie owns nothing";
}

// The recorder of an app that still runs (another instance on the same library) is left to it:
// not stopped, its note kept, its file not imported behind its back.
TEST_F(CrashRecovery, ARecorderOfARunningAppIsLeftAlone) {
  auto working = finish::captures_pending_dir();
  ASSERT_TRUE(working);
  const fs::path path = *working / "Recording 2025-03-07 14.05.09.mp4";
  auto started_recorder = start_fragment_writer(path);
  ASSERT_TRUE(started_recorder) << started_recorder.error();
  Child& recorder = *started_recorder;
  auto owner = spawn(SubprocessOptions{.program = "sleep", .args = {"60"}});
  ASSERT_TRUE(owner);
  const auto started = capture::process_start_time(owner->pid());
  ASSERT_TRUE(started);
  std::ofstream(capture::recorder_pid_path(path)) << recorder.pid() << ' ' << owner->pid() << ' ' << *started << '\n';

  LogCapture log;
  const auto items = finish::recover_pending_captures(store(), *working, 0s);
  EXPECT_TRUE(items.empty());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::exists(capture::recorder_pid_path(path)));
  EXPECT_EQ(::kill(recorder.pid(), 0), 0) << "the recorder still runs";
  for (const auto& line : log.texts()) EXPECT_EQ(line.find("stopping recorder"), std::string::npos) << line;

  // Once its owner is gone, the next pass stops it and imports its file once.
  owner->kill_group();
  ASSERT_TRUE(owner->wait());
  const auto later = finish::recover_pending_captures(store(), *working, 0s);
  ASSERT_TRUE(recorder.wait());
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(decode_errors(media_root_ / later[0].rel_path), "");
}

}  // namespace
}  // namespace quorvane::testing
