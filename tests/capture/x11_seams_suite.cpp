// A screen recording with sound, paused three times, joined as a stopped recording is: at every
// seam its sound stays with its picture. The recorded window shows the time of a player that
// plays a short tone at every whole second of its clock on the sound server's output; the item
// is decoded, the painted time read off every frame and the tones found in the sound, and the
// two compared segment by segment. The suite runs under xvfb-run beside a private sound server.
#include <gtest/gtest.h>

#include <pulse/simple.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <signal.h>
#include <functional>
#include <thread>
#include <vector>

#include "capture/capture_types.hpp"
#include "capture/recorder.hpp"
#include "capture/recorder_waits.hpp"
#include "capture/screen_feed.hpp"
#include "finish/segment_join.hpp"
#include "finish/track_ends.hpp"
#include "runtime/find_tool.hpp"
#include "runtime/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

#include <X11/Xlib.h>

namespace quorvane::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRate = 48000;
constexpr int kBits = 12;            // the painted time: 12 bars, in hundredths of a second
constexpr int kBarWidth = 40, kHeight = 120;

// Plays a 50 ms tone of 1 kHz at every whole second of its own clock, and tells which moment of
// that clock is heard now (what it wrote less what the server still holds).
class TonePlayer {
 public:
  TonePlayer() {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // A quarter of a second held: a player starved for longer than it holds (a loaded machine)
    // would play its tones late from there on, and the clock painted just before would be off
    // from the sound heard after.
    attr.tlength = static_cast<std::uint32_t>(kRate * 4 / 4);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    stream_ = pa_simple_new(nullptr, "seams", PA_STREAM_PLAYBACK, nullptr, "tones", &spec, nullptr, &attr, &error);
    if (stream_) thread_ = std::thread([this] { play(); });
  }
  ~TonePlayer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (stream_) pa_simple_free(stream_);
  }
  bool ok() const { return stream_ != nullptr; }
  // Seconds of the player's clock heard now; negative before the first estimate.
  double heard_now() const {
    const std::uint64_t at = at_ns_.load();
    if (at == 0) return -1;
    return heard_.load() + static_cast<double>(monotonic_ns() - at) / 1e9;
  }

 private:
  void play() {
    std::vector<float> chunk(kRate / 100);
    std::uint64_t written = 0;
    while (!stop_) {
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        const std::uint64_t n = written + i;
        chunk[i] = n % kRate < kRate / 20 ? 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * n / kRate)) : 0.0f;
      }
      int error = 0;
      if (pa_simple_write(stream_, chunk.data(), chunk.size() * sizeof(float), &error) < 0) return;
      written += chunk.size();
      const pa_usec_t held = pa_simple_get_latency(stream_, &error);
      const double heard = static_cast<double>(written) / kRate - static_cast<double>(held) / 1e6;
      heard_ = heard;
      at_ns_ = monotonic_ns();
    }
  }
  pa_simple* stream_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<double> heard_{0};
  std::atomic<std::uint64_t> at_ns_{0};
  std::thread thread_;
};

// A window that paints the player's clock as kBits bars, white for a set bit, over and over.
class ClockWindow {
 public:
  explicit ClockWindow(const TonePlayer& player) : player_(player) {
    d_ = XOpenDisplay(nullptr);
    if (!d_) return;
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 100, 100, kBits * kBarWidth, kHeight, 0, 0, 0);
    XStoreName(d_, window_, "Clock");
    XMapWindow(d_, window_);
    XSync(d_, False);
    thread_ = std::thread([this] { paint(); });
  }
  ~ClockWindow() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_) XCloseDisplay(d_);
  }
  Window id() const { return window_; }

 private:
  void paint() {
    GC gc = XCreateGC(d_, window_, 0, nullptr);
    while (!stop_) {
      const double heard = player_.heard_now();
      const auto code = heard < 0 ? 0u : static_cast<unsigned>(std::llround(heard * 100)) % (1u << kBits);
      for (int bit = 0; bit < kBits; ++bit) {
        XSetForeground(d_, gc, (code >> (kBits - 1 - bit)) & 1u ? 0xffffff : 0x000000);
        XFillRectangle(d_, window_, gc, bit * kBarWidth, 0, kBarWidth, kHeight);
      }
      XSync(d_, False);
      std::this_thread::sleep_for(2ms);
    }
    XFreeGC(d_, gc);
  }
  const TonePlayer& player_;
  ::Display* d_ = nullptr;
  Window window_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string run_out(std::vector<std::string> args, const std::string& tool = "ffmpeg") {
  SubprocessOptions run;
  run.program = find_tool(tool);
  run.args = std::move(args);
  auto done = quorvane::run(std::move(run));
  return done && done->success() ? done->stdout_text : std::string();
}

struct Frame {
  double at = 0;     // in the item
  double shows = 0;  // the player's clock painted in it
};

std::vector<Frame> read_frames(const fs::path& item) {
  std::vector<double> times;
  const std::string listing =
      run_out({"-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time", "-of", "csv=p=0", item.string()},
              "ffprobe");
  for (std::size_t at = 0; at < listing.size();) {
    const auto end = listing.find('\n', at);
    const std::string line = listing.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty()) times.push_back(std::atof(line.c_str()));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  const std::string pixels = run_out({"-v", "error", "-i", item.string(), "-map", "0:v:0", "-vsync", "0", "-vf",
                                      fmt::format("scale={}:1:flags=area", kBits), "-f", "rawvideo", "-pix_fmt", "gray",
                                      "pipe:1"});
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < times.size() && (i + 1) * kBits <= pixels.size(); ++i) {
    unsigned code = 0;
    for (int bit = 0; bit < kBits; ++bit) {
      code = (code << 1) | (static_cast<unsigned char>(pixels[i * kBits + static_cast<std::size_t>(bit)]) > 128 ? 1u : 0u);
    }
    frames.push_back({times[i], code / 100.0});
  }
  return frames;
}

// The starts of the tones in the item's sound, in seconds. A start counts after 0.3 s of quiet;
// each stretch's sound (from each of `seams`, in seconds) is judged on its own, so a tone at the
// end of one stretch does not hide the first tone of the next.
std::vector<double> find_tones(const fs::path& item, const std::vector<double>& seams) {
  constexpr int rate = 8000, window = 20;  // 2.5 ms
  const std::string bytes =
      run_out({"-v", "error", "-i", item.string(), "-map", "0:a:0", "-ac", "1", "-ar", std::to_string(rate), "-f", "f32le", "pipe:1"});
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  std::vector<double> starts;
  double quiet_since = -1;
  bool loud = false;
  std::size_t next_seam = 0;
  for (std::size_t at = 0; at + window <= samples.size(); at += window) {
    const double t = static_cast<double>(at) / rate;
    if (next_seam < seams.size() && t >= seams[next_seam]) {
      ++next_seam;
      quiet_since = -1;
      loud = false;
    }
    double sum = 0;
    for (int i = 0; i < window; ++i) sum += samples[at + static_cast<std::size_t>(i)] * samples[at + static_cast<std::size_t>(i)];
    const bool now_loud = std::sqrt(sum / window) > 0.05;
    if (now_loud && !loud && t - quiet_since > 0.3) starts.push_back(t);
    if (!now_loud && loud) quiet_since = t;
    loud = now_loud;
  }
  return starts;
}

// The item's stretches: where the painted clock jumps ahead (a pause, a stall left out), as
// [first, last) frames.
std::vector<std::pair<std::size_t, std::size_t>> stretches_of(const std::vector<Frame>& frames) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t first = 0;
  for (std::size_t i = 1; i <= frames.size(); ++i) {
    if (i == frames.size() || frames[i].shows - frames[i - 1].shows > 0.5) {
      spans.emplace_back(first, i);
      first = i;
    }
  }
  return spans;
}

// In every stretch of the item, every whole second it shows (at least `seconds` of them) has its
// tone, in the stretch's own sound, where the picture shows that second (within 40 ms), and its
// first frames, after `settling` ones, are no picture held at the seam.
void expect_sound_with_its_picture(const fs::path& item, const std::vector<Frame>& frames,
                                   const std::vector<std::pair<std::size_t, std::size_t>>& spans, int seconds,
                                   std::size_t settling) {
  std::vector<double> seams;
  for (std::size_t s = 1; s < spans.size(); ++s) seams.push_back(frames[spans[s].first].at);
  const std::vector<double> all_tones = find_tones(item, seams);
  for (std::size_t s = 0; s < spans.size(); ++s) {
    SCOPED_TRACE(fmt::format("stretch {}", s + 1));
    const auto [begin, end] = spans[s];
    // The stretch's tones: a tone of the stretch before or after is never this one's.
    std::vector<double> tones;
    for (const double t : all_tones) {
      if (t >= frames[begin].at && (end == frames.size() || t < frames[end].at)) tones.push_back(t);
    }
    // No picture held at the seam: the first frames each show a later moment than the one before.
    for (std::size_t i = begin + 1 + settling; i < std::min(end, begin + 12); ++i) {
      EXPECT_GT(frames[i].shows, frames[i - 1].shows) << "frame " << i - begin << " of the stretch repeats the one before";
    }
    // Where the player's clock is in the item in this stretch: item time less painted time.
    std::vector<double> lead;
    for (std::size_t i = begin; i < end; ++i) lead.push_back(frames[i].at - frames[i].shows);
    std::nth_element(lead.begin(), lead.begin() + static_cast<long>(lead.size() / 2), lead.end());
    const double picture_lead = lead[lead.size() / 2];
    const double from = frames[begin].shows + 0.1, to = frames[end - 1].shows - 0.1;
    int expected = 0;
    for (double second = std::ceil(from); second <= to; second += 1) {
      ++expected;
      const double want = second + picture_lead;
      const auto nearest = std::min_element(tones.begin(), tones.end(),
                                            [&](double a, double b) { return std::abs(a - want) < std::abs(b - want); });
      ASSERT_NE(nearest, tones.end()) << "no tone in the stretch";
      const double offset = *nearest - want;
      EXPECT_LE(std::abs(offset), 0.040) << "the tone of second " << second << " is " << offset * 1000
                                          << " ms off its picture";
      std::fprintf(stderr, "stretch %zu second %.0f: sound %+.1f ms from its picture\n", s + 1, second, offset * 1000);
    }
    EXPECT_GE(expected, seconds);
  }
}

class X11Seams : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QUORVANE_CAPTURE_SOURCE");
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (run through xvfb-run)";
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no private sound server (run through with-pulse)";
  }
  quorvane::testing::TempDir dir_;
};

TEST_F(X11Seams, ARecordingPausedThreeTimesKeepsItsSoundWithItsPictureAtEverySeam) {
  TonePlayer player;
  ASSERT_TRUE(player.ok()) << "the sound server refused the player";
  ClockWindow clock(player);
  ASSERT_NE(clock.id(), 0u);
  std::this_thread::sleep_for(500ms);  // the player's first estimate

  std::vector<fs::path> segments;
  for (int s = 0; s < 4; ++s) {
    const fs::path path = dir_.path() / fmt::format("segment-{}.mp4", s);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> pinned;
    if (s > 0) pinned = std::pair{static_cast<std::uint32_t>(kBits * kBarWidth), static_cast<std::uint32_t>(kHeight)};
    auto recorder = start_screen_recording({path, WindowTarget{static_cast<std::uint32_t>(clock.id())}, false, true, pinned});
    ASSERT_TRUE(recorder) << recorder.error();
    record_frames(*recorder, 84);
    auto stopped = finalize_recorder(*recorder);
    ASSERT_FALSE(stopped.error) << *stopped.error;
    segments.push_back(path);
    if (s < 3) std::this_thread::sleep_for(1300ms);  // paused
  }
  for (const auto& segment : segments) ASSERT_TRUE(finish::even_track_ends(segment));
  auto item = finish::join_movie_segments(dir_.path(), "joined", segments);
  ASSERT_TRUE(item) << item.error();

  const auto ends = finish::probe_track_ends(*item);
  ASSERT_TRUE(ends && ends->video && ends->audio);
  EXPECT_LE(std::abs(*ends->video - *ends->audio), 0.1) << "picture " << *ends->video << " s, sound " << *ends->audio << " s";

  const auto frames = read_frames(*item);
  ASSERT_GT(frames.size(), 200u);
  const auto spans = stretches_of(frames);
  ASSERT_EQ(spans.size(), 4u) << "the painted clock does not show four segments";
  expect_sound_with_its_picture(*item, frames, spans, 2, 0);
}


// The X server's process, from its lock file (what xvfb-run started for this suite).
pid_t x_server_pid() {
  const char* display = std::getenv("DISPLAY");
  if (!display || display[0] != ':') return 0;
  std::FILE* lock = std::fopen(fmt::format("/tmp/.X{}-lock", std::atoi(display + 1)).c_str(), "r");
  if (!lock) return 0;
  int pid = 0;
  if (std::fscanf(lock, "%d", &pid) != 1) pid = 0;
  std::fclose(lock);
  return pid;
}

// The recorder is frozen for three seconds mid-recording, by either cause of a stall: the screen
// does not answer (the X server stopped) or the encoder does not read (its process stopped).
// The stall is left out of both tracks and told: no picture is held over it (the painted clock
// jumps by what was told), the sound after it is still with its picture, and the tracks end
// together.
TEST_F(X11Seams, AStallIsLeftOutOfBothTracksAndToldNotFilledWithItsLastPicture) {
  TonePlayer player;
  ASSERT_TRUE(player.ok()) << "the sound server refused the player";
  ClockWindow clock(player);
  ASSERT_NE(clock.id(), 0u);
  std::this_thread::sleep_for(500ms);  // the player's first estimate

  struct Case {
    const char* name;
    std::function<pid_t(const Recorder&)> frozen;
    const char* why;
  };
  const Case cases[] = {
      {"the X server stopped", [](const Recorder&) { return x_server_pid(); }, "the screen did not answer"},
      {"the encoder stopped", [](const Recorder& r) { return r.capture->pid(); }, "the encoder fell behind"},
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    const fs::path path = dir_.path() / fmt::format("stalled-{}.mp4", n);
    auto recorder = start_screen_recording({path, WindowTarget{static_cast<std::uint32_t>(clock.id())}, false, true,
                                            std::nullopt});
    ASSERT_TRUE(recorder) << recorder.error();
    record_frames(*recorder, 48);
    const pid_t pid = c.frozen(*recorder);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    std::this_thread::sleep_for(3s);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    ASSERT_FALSE(recorder->shared->stalls.wait_past(0, quorvane::testing::scaled(30s)).empty()) << "the stall was not told";
    record_frames(*recorder, recorder->shared->frames.load() + 48);
    auto stopped = finalize_recorder(*recorder);
    ASSERT_FALSE(stopped.error) << *stopped.error;
    // The freeze is the longest stall (a busy machine may add short ones of its own).
    const auto told = recorder->shared->stalls.wait_past(0, 0s);
    const auto frozen = std::ranges::max_element(told, {}, &Stall::length_ns);
    EXPECT_EQ(frozen->why, c.why);
    EXPECT_GE(frozen->length_ns, 2'000'000'000u);

    ASSERT_TRUE(finish::even_track_ends(path));
    const auto ends = finish::probe_track_ends(path);
    ASSERT_TRUE(ends && ends->video && ends->audio);
    EXPECT_LE(std::abs(*ends->video - *ends->audio), 0.1) << "picture " << *ends->video << " s, sound " << *ends->audio << " s";

    const auto frames = read_frames(path);
    ASSERT_GT(frames.size(), 72u);
    // No picture stands longer than a hitch the recorder may hold.
    std::size_t run = 1, longest = 1;
    for (std::size_t i = 1; i < frames.size(); ++i) {
      run = frames[i].shows == frames[i - 1].shows ? run + 1 : 1;
      longest = std::max(longest, run);
    }
    EXPECT_LE(longest, static_cast<std::size_t>(24 * kStallTolerance.count() / 1000)) << "a picture was held over the stall";
    const auto spans = stretches_of(frames);
    ASSERT_EQ(spans.size(), told.size() + 1) << "the painted clock does not jump at every stall, and only there";
    // Each jump is the time told as left out there (and a frame).
    for (std::size_t i = 0; i < told.size(); ++i) {
      const std::size_t after = spans[i + 1].first;
      const double jump = frames[after].shows - frames[after - 1].shows;
      EXPECT_NEAR(jump - 1.0 / 24, static_cast<double>(told[i].length_ns) / 1e9, 0.15) << "stall " << i + 1;
    }
    // Once the X server runs again it may answer the grab before it paints the window anew.
    expect_sound_with_its_picture(path, frames, spans, 1, 1);
  }
}

}  // namespace
}  // namespace quorvane::capture
