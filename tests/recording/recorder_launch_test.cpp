// Who records the microphone: the engine when echo cancellation is on and it starts, else the
// back end itself; a back end that fails after the engine started leaves no engine take behind.
#include <gtest/gtest.h>

#include <fstream>

#include "recording/recorder_launch.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::recording {
namespace {

struct Calls {
  std::vector<std::string> backends;  // "screen mic=0", "system mic=1", "audio", "camera"
  int engine_starts = 0;
};

RecorderBackends scripted(Calls& calls, bool engine_starts, bool backend_starts) {
  RecorderBackends b;
  auto made = [backend_starts](capture::RecorderKind kind) -> Result<capture::Recorder> {
    if (!backend_starts) return fail("the window was closed");
    capture::Recorder r;
    r.kind = kind;
    return r;
  };
  b.screen = [&calls, made](const capture::ScreenStart& s) {
    calls.backends.push_back(fmt::format("screen mic={}", s.capture_mic ? 1 : 0));
    return made(capture::RecorderKind::Screen);
  };
  b.camera = [&calls, made](const fs::path&, const std::optional<std::string>&, bool mic) {
    calls.backends.push_back(fmt::format("camera mic={}", mic ? 1 : 0));
    return made(capture::RecorderKind::Camera);
  };
  b.audio = [&calls, made](const fs::path&) {
    calls.backends.push_back("audio");
    return made(capture::RecorderKind::AudioOnly);
  };
  b.system_audio = [&calls, made](const fs::path&, bool mic) {
    calls.backends.push_back(fmt::format("system mic={}", mic ? 1 : 0));
    return made(capture::RecorderKind::SystemAudio);
  };
  b.mic_engine = [&calls, engine_starts](const fs::path& take) -> Result<std::shared_ptr<capture::MicEngine>> {
    ++calls.engine_starts;
    if (!engine_starts) return fail("no input device");
    std::ofstream(take) << "caf";
    return std::make_shared<capture::MicEngine>();
  };
  return b;
}

TEST(RecorderLaunch, EngineChoiceAndItsFallBacks) {
  struct Case {
    const char* name;
    capture::CaptureTarget target;
    bool mic, system_audio, aec, engine_ok;
    std::vector<std::string> backends;
    bool engine_kept;
    capture::RecorderKind kind;
    const char* log;
  };
  using K = capture::RecorderKind;
  const Case cases[] = {
      {"display, engine", capture::DisplayTarget{}, true, true, true, true, {"screen mic=0"}, true, K::Screen, ""},
      {"display, engine fails", capture::DisplayTarget{}, true, true, true, false, {"screen mic=1"}, false, K::Screen,
       "[quorvane] mic engine start failed (no input device); degrading to the recorder's own PulseAudio mic "
       "capture for the screen recording"},
      {"display, aec off", capture::DisplayTarget{}, true, true, false, true, {"screen mic=1"}, false, K::Screen, ""},
      {"window, aec but no mic", capture::WindowTarget{7}, false, true, true, true, {"screen mic=0"}, false, K::Screen,
       ""},
      {"system audio, engine", capture::AudioTarget{}, true, true, true, true, {"system mic=0"}, true,
       K::SystemAudio, ""},
      {"system audio, engine fails", capture::AudioTarget{}, true, true, true, false, {"system mic=1"}, false,
       K::SystemAudio,
       "[quorvane] mic engine start failed (no input device); degrading to the recorder's own PulseAudio mic "
       "capture for the whole recording"},
      {"microphone only, engine", capture::AudioTarget{}, true, false, true, true, {}, true, K::MicEngineOnly, ""},
      {"microphone only, engine fails", capture::AudioTarget{}, true, false, true, false, {"audio"}, false,
       K::AudioOnly, "[quorvane] mic engine start failed (no input device); degrading to plain PulseAudio mic capture"},
      {"camera never uses the engine", capture::CameraTarget{}, true, false, true, true, {"camera mic=1"}, false,
       K::Camera, ""},
  };
  quorvane::testing::TempDir dir;
  for (const auto& c : cases) {
    Calls calls;
    quorvane::testing::LogCapture logs;
    auto launched = start_recorders(scripted(calls, c.engine_ok, true),
                                    {.path = dir.path() / "r.mp4",
                                     .target = c.target,
                                     .mic = c.mic,
                                     .system_audio = c.system_audio,
                                     .aec_mic = c.aec});
    ASSERT_TRUE(launched) << c.name << ": " << launched.error();
    EXPECT_EQ(calls.backends, c.backends) << c.name;
    EXPECT_EQ(launched->mic_engine != nullptr, c.engine_kept) << c.name;
    EXPECT_EQ(launched->recorder->kind, c.kind) << c.name;
    const auto lines = logs.lines();
    if (*c.log) {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0], std::string(c.log) + "\n") << c.name;
    } else {
      EXPECT_TRUE(lines.empty()) << c.name;
    }
  }
}

TEST(RecorderLaunch, ABackEndThatFailsAfterTheEngineLeavesNoTake) {
  quorvane::testing::TempDir dir;
  Calls calls;
  auto launched = start_recorders(scripted(calls, true, false),
                                  {.path = dir.path() / "r.mp4",
                                   .target = capture::WindowTarget{7},
                                   .mic = true,
                                   .system_audio = true,
                                   .aec_mic = true});
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(), "the window was closed");
  EXPECT_EQ(calls.engine_starts, 1);
  EXPECT_FALSE(fs::exists(dir.path() / "r.mic.caf"));
}

}  // namespace
}  // namespace quorvane::recording
