// The running app as a crash meets it, under Xvfb with a private sound server: killed during
// recordings of every kind, recordings stopped with a full library disk, and live notes set
// against the picture they were typed at.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "app/running_app.hpp"
#include "runtime/fragmented_file.hpp"
#include "support/child_processes.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

// Last: Xlib's macros (Status, None, ...) would clash with the names above.
#include <X11/Xlib.h>

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// One top-level window of a solid colour, as an application would show it.
class ColourWindow {
 public:
  ColourWindow(int x, int y, unsigned width, unsigned height, unsigned long colour)
      : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0, 0, colour);
    XStoreName(display_, window_, "Pattern");
    XMapRaised(display_, window_);
    XSync(display_, False);
  }
  ~ColourWindow() {
    if (display_) XCloseDisplay(display_);
  }
  ColourWindow(const ColourWindow&) = delete;
  ColourWindow& operator=(const ColourWindow&) = delete;

  bool ok() const { return display_ != nullptr; }
  unsigned long id() const { return window_; }
  void paint(unsigned long colour) {
    XSetWindowBackground(display_, window_, colour);
    XClearWindow(display_, window_);
    XSync(display_, False);
  }

 private:
  ::Display* display_;
  ::Window window_ = 0;
};

// Processes that have `path` in their command line (the recorders of a working folder).
std::vector<pid_t> processes_naming(const fs::path& path) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(path.string()) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// A process's name, state, what it waits in and its command line, to tell a child that was
// never signalled from one that is slow to end.
std::string describe_process(pid_t pid) {
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  std::string out = fmt::format("pid {}:", pid);
  std::ifstream status(dir / "status");
  for (std::string line; std::getline(status, line);) {
    for (const char* key : {"Name:", "State:", "PPid:", "SigPnd:", "ShdPnd:", "SigBlk:", "SigIgn:"}) {
      if (line.starts_with(key)) out += " " + line;
    }
  }
  std::ifstream wchan(dir / "wchan");
  std::string waits;
  std::getline(wchan, waits);
  return out + " wchan: " + waits + " cmdline: " + command_line(pid);
}

std::optional<fs::path> recording_file(const fs::path& working) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(working, error)) {
    const auto ext = entry.path().extension();
    if (ext == ".mp4" || ext == ".mov") return entry.path();
  }
  return std::nullopt;
}

Json status_of(const RunningApp& app) { return app.invoke("capture_status")["value"]; }

// Waits until the recording's own clock (not the wait for its first frame) has reached `ms`.
bool recorded_at_least(const RunningApp& app, std::int64_t ms) {
  return eventually(
      [&] {
        const Json s = status_of(app);
        return s.is_object() && s.value("recording", false) && !s.value("starting", true) &&
               s["elapsedMs"].is_number() && s["elapsedMs"].get<std::int64_t>() >= ms;
      },
      60s);
}

std::vector<Json> library(const RunningApp& app) {
  const Json reply = app.invoke("list_media");
  return reply.is_object() && reply["value"].is_array() ? reply["value"].get<std::vector<Json>>() : std::vector<Json>{};
}

fs::path item_file(const RunningApp& app, const fs::path& home, const Json& item) {
  (void)app;
  return home / "Videos/quorvane" / item["relPath"].get<std::string>();
}

// Seconds into the video of the first frame whose middle shows mostly blue; nullopt if none.
std::optional<double> first_blue_frame(const fs::path& video) {
  SubprocessOptions options;
  options.program = "ffmpeg";
  options.args = {"-hide_banner", "-i", video.string(), "-an", "-vf",
                  "crop=16:16:iw/2:ih/2,signalstats,metadata=print:key=lavfi.signalstats.UAVG", "-f", "null", "-"};
  auto done = run(std::move(options));
  if (!done) return std::nullopt;
  std::optional<double> time;
  std::istringstream lines(done->stderr_text);
  for (std::string line; std::getline(lines, line);) {
    if (const auto at = line.find("pts_time:"); at != std::string::npos) time = std::stod(line.substr(at + 9));
    // Blue lies far above the middle of U (about 200); red (about 90) and grey (128) do not.
    if (const auto at = line.find("UAVG="); at != std::string::npos && std::stod(line.substr(at + 5)) > 170) return time;
  }
  return std::nullopt;
}

// Seconds of picture and of sound in a file, by the length of its first track of each kind.
struct Lengths {
  std::optional<double> picture, sound;
};

Lengths track_lengths(const fs::path& file) {
  Lengths out;
  auto done = run({.program = "ffprobe",
                   .args = {"-v", "error", "-show_entries", "stream=codec_type,duration", "-of", "csv=p=0", file.string()}});
  if (!done || !done->success()) return out;
  std::istringstream lines(done->stdout_text);
  for (std::string line; std::getline(lines, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos || line.substr(comma + 1).starts_with("N/A")) continue;
    const std::string type = line.substr(0, comma);
    auto& slot = type == "video" ? out.picture : out.sound;
    if ((type == "video" || type == "audio") && !slot) slot = std::stod(line.substr(comma + 1));
  }
  return out;
}

enum class Kind { Synthetic, Screen, Area, Window, Camera, Audio, ScreenWithSound };

struct Trial {
  const char* name;
  Kind kind;
  bool after_switch;  // else at a random moment
};

// Killed at a random moment (with its recorders) and 0.2 s after a fragment reached the disk (the
// app alone), every kind of recording loses at most a second of its picture and of its sound on a
// machine that keeps up (see the bound below): what the recording's clock had counted at the
// kill, less the length of each track that came back.
TEST(AppCrash, KilledDuringARecordingLeavesNoRecorderAndLosesUnderASecond) {
  if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs Xvfb and the sound server";
  const Trial trials[] = {
      {"synthetic, random moment", Kind::Synthetic, false},
      {"synthetic, after a fragment", Kind::Synthetic, true},
      {"X11 screen, random moment", Kind::Screen, false},
      {"X11 screen, after a fragment", Kind::Screen, true},
      {"area, random moment", Kind::Area, false},
      {"area, after a fragment", Kind::Area, true},
      {"window, random moment", Kind::Window, false},
      {"window, after a fragment", Kind::Window, true},
      {"camera, random moment", Kind::Camera, false},
      {"camera, after a fragment", Kind::Camera, true},
      {"audio only, random moment", Kind::Audio, false},
      {"audio only, after a fragment", Kind::Audio, true},
      {"screen with microphone and system audio, random moment", Kind::ScreenWithSound, false},
      {"screen with microphone and system audio, after a fragment", Kind::ScreenWithSound, true},
  };
  std::mt19937 random(std::random_device{}());
  ColourWindow window(40, 40, 320, 240, 0x3366cc);
  ASSERT_TRUE(window.ok());
  for (const auto& trial : trials) {
    SCOPED_TRACE(trial.name);
    TempDir home;
    std::vector<std::pair<std::string, std::string>> env;
    if (trial.kind == Kind::Synthetic || trial.kind == Kind::Camera) env.emplace_back("QUORVANE_CAPTURE_SOURCE", "synthetic");
    const Json half = {{"x", 0}, {"y", 0}, {"width", 0.5}, {"height", 0.5}};
    Json args = {{"mode", "display"}, {"mic", false}, {"systemAudio", false}};
    if (trial.kind == Kind::Synthetic || trial.kind == Kind::Area) args["region"] = half;
    if (trial.kind == Kind::Window) args = {{"mode", "window"}, {"windowId", window.id()}, {"mic", false}, {"systemAudio", false}};
    if (trial.kind == Kind::Camera) args = {{"mode", "camera"}, {"mic", true}, {"systemAudio", false}};
    if (trial.kind == Kind::Audio) args = {{"mode", "audio"}, {"mic", true}, {"systemAudio", false}};
    if (trial.kind == Kind::ScreenWithSound) args = {{"mode", "display"}, {"mic", true}, {"systemAudio", true}};
    const bool has_picture = trial.kind != Kind::Audio;
    const bool has_sound = trial.kind == Kind::Camera || trial.kind == Kind::Audio || trial.kind == Kind::ScreenWithSound;

    std::int64_t recorded_ms = 0;
    fs::path working;
    {
      RunningApp first(home.path(), env);
      ASSERT_TRUE(first.started());
      working = first.working();
      first.invoke("skip_onboarding");
      const Json started = first.invoke("capture_start", args);
      ASSERT_EQ(started["ok"], true) << started.dump() << "\n" << first.log_text();
      // A recording killed inside its first fragment has nothing to keep: one whole fragment
      // first. A screen recording's time counts from the capture's launch, so on a busy machine
      // its clock can pass the first fragment's end before the grabber has opened: the fragment
      // itself is waited for.
      const auto file = [&] { return recording_file(working); };
      std::uint64_t seen = 0;
      ASSERT_TRUE(eventually([&] {
        const auto path = file();
        const auto layout = path ? read_fragment_layout(*path) : std::nullopt;
        if (layout) seen = layout->fragments;
        return seen > 0;
      }, 60s)) << first.log_text();
      if (trial.after_switch) {
        // 0.2 s after the next fragment reached the disk.
        ASSERT_TRUE(recorded_at_least(first, 1500));
        const auto fragments_now = [&] {
          const auto path = file();
          const auto layout = path ? read_fragment_layout(*path) : std::nullopt;
          return layout ? layout->fragments : 0;
        };
        seen = fragments_now();
        ASSERT_TRUE(eventually([&] { return fragments_now() > seen; }, 60s)) << first.log_text();
        std::this_thread::sleep_for(200ms);
      } else {
        ASSERT_TRUE(recorded_at_least(first, std::uniform_int_distribution<std::int64_t>(1500, 4500)(random)))
            << first.log_text();
      }
      recorded_ms = status_of(first)["elapsedMs"].get<std::int64_t>();
      // At the random moment the recorders die with the app, as when the whole session is
      // killed: nothing gets to finish its file, and what is lost is what had not reached the
      // disk. After a fragment the app dies alone and its recorders must end with it.
      const auto recorders = trial.after_switch ? std::vector<pid_t>{} : processes_naming(working);
      for (const pid_t recorder : recorders) ::kill(recorder, SIGKILL);
      first.kill(SIGKILL);
      ASSERT_TRUE(first.wait_exit());
    }
    if (!eventually([&] { return processes_naming(working).empty(); }, 15s)) {
      // Whether it ends late or not at all says which fault this is; none is left behind.
      std::string survivors;
      for (const pid_t pid : processes_naming(working)) survivors += describe_process(pid) + "\n";
      const auto since = std::chrono::steady_clock::now();
      const bool ended = eventually([&] { return processes_naming(working).empty(); }, 60s);
      const double late = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
      for (const pid_t pid : processes_naming(working)) ::kill(pid, SIGKILL);
      ADD_FAILURE() << "a capture child outlived the app:\n"
                    << survivors
                    << (ended ? fmt::format("it ended {:.1f} s later", late) : "it was still running a minute later");
    }

    RunningApp second(home.path(), env);
    ASSERT_TRUE(second.started());
    std::vector<Json> items;
    ASSERT_TRUE(eventually([&] { return !(items = library(second)).empty(); }, 90s)) << second.log_text();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["kind"], has_picture ? "video" : "audio");
    const fs::path kept = item_file(second, home.path(), items[0]);
    const Lengths lengths = track_lengths(kept);
    const double recorded_s = static_cast<double>(recorded_ms) / 1000;
    const auto lost = [&](const std::optional<double>& length) { return length ? recorded_s - *length : recorded_s; };
    // Each row as it comes, so that a trial that fails still shows the ones before it.
    std::cout << fmt::format("{:<60} recorded {:5.2f} s  picture lost {:>5}  sound lost {:>5}\n", trial.name, recorded_s,
                         has_picture ? fmt::format("{:.2f}", lost(lengths.picture)) : "-",
                         has_sound ? fmt::format("{:.2f}", lost(lengths.sound)) : "-")
              << std::flush;
    // A second on a machine that keeps up; an overloaded one opens its grabbers and writes its
    // fragments late, so the bound stretches with the load, to two seconds at most.
    const double allowed = std::min(2.0, quorvane::testing::time_scale());
    if (has_picture) {
      EXPECT_LE(lost(lengths.picture), allowed) << "seconds of picture lost";
    }
    if (has_sound) {
      EXPECT_LE(lost(lengths.sound), allowed) << "seconds of sound lost";
    }
    // Played to its end without a broken frame.
    SubprocessOptions decode{.program = "ffmpeg", .args = {"-v", "error", "-i", kept.string(), "-f", "null", "-"}};
    auto decoded = run(std::move(decode));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->stderr_text, "");
  }
}

// Seconds into the recording's sound where the first sound after silence begins; nullopt if none.
std::optional<double> first_sound(const fs::path& video) {
  SubprocessOptions options;
  options.program = "ffmpeg";
  options.args = {"-hide_banner", "-i", video.string(), "-vn", "-af", "silencedetect=n=-40dB:d=0.2", "-f", "null", "-"};
  auto done = run(std::move(options));
  if (!done) return std::nullopt;
  const auto at = done->stderr_text.find("silence_end: ");
  if (at == std::string::npos) return std::nullopt;
  return std::stod(done->stderr_text.substr(at + 13));
}

// The sound server's inputs open after the screen's first frame, seconds after it on a busy
// machine; what was seen and heard at one moment must still meet in the file, and so must a note.
TEST(AppCrash, NotesAndSoundLandWithTheirPictureWithTheSoundServerRecorded) {
  if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs Xvfb and the sound server";
  TempDir home;
  const fs::path tone = home.path() / "tone.wav";
  const auto made = run({.program = "ffmpeg",
                         .args = {"-v", "error", "-f", "lavfi", "-i",
                                  "sine=frequency=1000:duration=1:sample_rate=48000", "-ac", "2", tone.string()}});
  ASSERT_TRUE(made && made->success());
  ColourWindow pattern(0, 0, 4000, 4000, 0xcc2222);
  ASSERT_TRUE(pattern.ok());
  RunningApp app(home.path());
  ASSERT_TRUE(app.started());
  app.invoke("skip_onboarding");
  const Json started = app.invoke("capture_start", {{"mode", "display"}, {"mic", true}, {"systemAudio", true}});
  ASSERT_EQ(started["ok"], true) << started.dump() << "\n" << app.log_text();
  ASSERT_TRUE(recorded_at_least(app, 2500)) << app.log_text();
  // Blue, then a tone on the default output, whose monitor is the recorded system audio.
  pattern.paint(0x2222cc);
  auto playing = spawn({.program = "paplay", .args = {tone.string()}});
  ASSERT_TRUE(playing) << playing.error();
  ASSERT_EQ(app.invoke("note_live", {{"text", "turned blue"}, {"source", "app"}})["ok"], true);
  ASSERT_TRUE(playing->wait());
  ASSERT_TRUE(recorded_at_least(app, 4500));
  const std::int64_t recorded_ms = status_of(app)["elapsedMs"].get<std::int64_t>();
  ASSERT_EQ(app.invoke("capture_stop")["ok"], true);
  std::vector<Json> items;
  ASSERT_TRUE(eventually([&] { return !(items = library(app)).empty(); }, 90s)) << app.log_text();
  // What the recorder still held at the stop is written, not dropped.
  ASSERT_TRUE(items[0]["durationMs"].is_number()) << items[0].dump();
  EXPECT_GE(items[0]["durationMs"].get<std::int64_t>(), recorded_ms - scaled(std::chrono::milliseconds(500)).count());
  const fs::path file = item_file(app, home.path(), items[0]);
  const Json notes = app.invoke("get_notes", {{"mediaId", items[0]["id"]}})["value"];
  ASSERT_EQ(notes.size(), 1u) << notes.dump();
  const double noted = notes[0]["offsetMs"].get<double>() / 1000;
  const auto blue = first_blue_frame(file);
  ASSERT_TRUE(blue) << "the recording never shows the blue window";
  const auto heard = first_sound(file);
  ASSERT_TRUE(heard) << "the recording never plays the tone";
  // Half a second for the note and for the tone. A machine too busy to grab frames when they are
  // due shows the picture late, so the bound stretches with the load as the waits do; the sound
  // server stamps its samples less exactly than the grabber, and the player starts when it can.
  const double bound = scaled(std::chrono::milliseconds(500)).count() / 1000.0;
  EXPECT_NEAR(noted, *blue, bound);
  EXPECT_NEAR(*heard, *blue, bound) << "the tone, started as the window turned blue";
}

// A second headless launch on a library whose app records refuses, naming the running one, and
// touches nothing of it: the recorder runs on, and the recording lands once when it is stopped.
TEST(SecondInstance, RefusesAndLeavesTheRunningRecordingAlone) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs Xvfb";
  TempDir home;
  const std::vector<std::pair<std::string, std::string>> env = {{"QUORVANE_CAPTURE_SOURCE", "synthetic"}};
  RunningApp first(home.path(), env);
  ASSERT_TRUE(first.started());
  first.invoke("skip_onboarding");
  const Json started = first.invoke("capture_start", {{"mode", "display"},
                                                      {"region", {{"x", 0}, {"y", 0}, {"width", 0.5}, {"height", 0.5}}},
                                                      {"mic", false},
                                                      {"systemAudio", false}});
  ASSERT_EQ(started["ok"], true) << started.dump() << "\n" << first.log_text();
  ASSERT_TRUE(recorded_at_least(first, 1500)) << first.log_text();
  const auto recorders = processes_naming(first.working());
  ASSERT_FALSE(recorders.empty());

  SubprocessOptions second;
  second.program = QUORVANE_EXECUTABLE;
  second.args = {"--headless"};
  second.env = {{"HOME", home.path().string()},
                {"XDG_DATA_HOME", (home.path() / "data").string()},
                {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                {"QUORVANE_MCP_PORT", "0"},
                {"QUORVANE_TEST_BRIDGE", "0"},
                {"QUORVANE_CAPTURE_SOURCE", "synthetic"}};
  second.time_limit = scaled(std::chrono::seconds(60));
  const auto refused = run(std::move(second));
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->exit_code, 1) << refused->stderr_text;
  EXPECT_NE(refused->stderr_text.find("Failed to setup app: another quorvane (pid " + std::to_string(first.pid()) +
                                      ") is already running on this library"),
            std::string::npos)
      << refused->stderr_text;
  EXPECT_EQ(refused->stderr_text.find("stopping recorder"), std::string::npos) << refused->stderr_text;

  EXPECT_EQ(processes_naming(first.working()), recorders) << "the running recorders were touched";
  const Json status = status_of(first);
  EXPECT_TRUE(status.value("recording", false)) << status.dump();
  ASSERT_EQ(first.invoke("capture_stop")["ok"], true) << first.log_text();
  std::vector<Json> items;
  ASSERT_TRUE(eventually([&] { return !(items = library(first)).empty(); }, 90s)) << first.log_text();
  EXPECT_EQ(items.size(), 1u);
  EXPECT_TRUE(eventually([&] { return !recording_file(first.working()); }, 30s))
      << "a recording left for a later recovery to import again";
  EXPECT_FALSE(first.logged("recording ended by itself")) << first.log_text();
}

// A quit while a stopped recording is being compressed: the encode's ffmpeg ends with the app.
TEST(AppQuit, SigtermDuringACompressionLeavesNoFfmpegBehind) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs Xvfb";
  TempDir home;
  RunningApp app(home.path(), {{"QUORVANE_CAPTURE_SOURCE", "synthetic"}});
  ASSERT_TRUE(app.started());
  app.invoke("skip_onboarding");
  const Json started = app.invoke("capture_start", {{"mode", "display"}, {"mic", false}, {"systemAudio", false}});
  ASSERT_EQ(started["ok"], true) << started.dump() << "\n" << app.log_text();
  ASSERT_TRUE(recorded_at_least(app, 20000)) << app.log_text();
  auto stopping = std::async(std::launch::async, [&] { return app.invoke("capture_stop"); });
  std::vector<std::pair<pid_t, std::string>> children;
  const auto compressing = [&] {
    children = children_of(app.pid());
    return std::ranges::any_of(children, [](const auto& c) {
      return c.second.find("-crf 23") != std::string::npos && c.second.find(".qoz.mp4") != std::string::npos;
    });
  };
  ASSERT_TRUE(eventually(compressing, 120s)) << app.log_text();
  app.kill(SIGTERM);
  ASSERT_TRUE(app.wait_exit(60s)) << app.log_text();
  ASSERT_TRUE(app.ended());
  EXPECT_EQ(app.ended()->exit_code, 0) << app.log_text();
  EXPECT_FALSE(app.logged("still stopping after")) << app.log_text();
  for (const auto& [pid, command] : children) {
    EXPECT_TRUE(eventually([pid = pid] { return process_ended(pid); }, 5s)) << "outlived the app: " << pid << " " << command;
  }
  stopping.wait();
}

// A library folder on a 2 MiB file system, filled up while the recording runs.
class FullLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = home_.path() / "Videos/quorvane";
    fs::create_directories(library_);
    if (::mount("tmpfs", library_.c_str(), "tmpfs", 0, "size=2m") != 0) {
      GTEST_SKIP() << "mounting a small file system needs root: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(library_.c_str(), MNT_DETACH);
  }
  void fill() {
    std::ofstream out(library_ / "filler.bin", std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
  }
  void empty() { fs::remove(library_ / "filler.bin"); }

  TempDir home_;
  fs::path library_;
  bool mounted_ = false;
};

TEST_F(FullLibrary, AStopThatCannotSaveSaysSoAndKeepsTheFilesForTheNextStart) {
  const std::vector<std::pair<std::string, std::string>> env = {{"QUORVANE_CAPTURE_SOURCE", "synthetic"}};
  {
    RunningApp app(home_.path(), env);
    ASSERT_TRUE(app.started());
    EventStream events(app);
    app.invoke("skip_onboarding");
    const Json started = app.invoke("capture_start", {{"mode", "display"},
                                                      {"region", {{"x", 0}, {"y", 0}, {"width", 0.5}, {"height", 0.5}}},
                                                      {"mic", false},
                                                      {"systemAudio", false}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    ASSERT_TRUE(recorded_at_least(app, 3000));
    fill();
    const Json stopped = app.invoke("capture_stop");
    const bool told = eventually([&] { return stopped["ok"] == false || !events.payloads("capture:error").empty(); }, 60s);
    EXPECT_TRUE(told) << stopped.dump() << "\n" << app.log_text();
    EXPECT_TRUE(library(app).empty());
    EXPECT_TRUE(recording_file(app.working())) << "the recording is kept for recovery";
    app.kill(SIGTERM);
    ASSERT_TRUE(app.wait_exit());
  }
  empty();
  RunningApp next(home_.path(), env);
  ASSERT_TRUE(next.started());
  std::vector<Json> items;
  EXPECT_TRUE(eventually([&] { return !(items = library(next)).empty(); }, 90s)) << next.log_text();
}

}  // namespace
}  // namespace quorvane::testing
