// The Linux stand-ins behind permissions_status: a readable video device, a capture source.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "commands/permission_probe.hpp"
#include "support/temp_dir.hpp"

using namespace quorvane;
using namespace quorvane::commands;

namespace {

// Probes a temporary directory in place of the real device directory and points the sound watch at
// a socket path that does not exist, so the results do not depend on the machine's hardware. The
// tests cover the camera rule, the microphone rule, and then both together through
// probe_permissions.
TEST(PermissionProbe, CameraNeedsAReadableVideoDevice) {
  quorvane::testing::TempDir dev;
  EXPECT_FALSE(camera_available(dev.path()));
  EXPECT_FALSE(camera_available(dev.path() / "missing"));
  std::ofstream(dev / "audio0") << "";
  EXPECT_FALSE(camera_available(dev.path())) << "only video* entries count";
  std::ofstream(dev / "video0") << "";
  ::chmod((dev / "video0").c_str(), 0);
  // Mode 0 does not keep root from reading, so this is checked only for other users.
  if (::geteuid() != 0) {
    EXPECT_FALSE(camera_available(dev.path())) << "an unreadable device is no camera";
  }
  ::chmod((dev / "video0").c_str(), 0600);
  EXPECT_TRUE(camera_available(dev.path()));
}

TEST(PermissionProbe, MicrophoneNeedsASourceThatIsNotAMonitor) {
  struct Case {
    std::vector<SoundSource> sources;
    bool mic;
  };
  // One source that is not a monitor is enough, even beside a monitor; a list of monitors alone,
  // or no sources, gives no microphone.
  const Case cases[] = {
      {{{0, "alsa_output.pci.analog-stereo.monitor", true}}, false},
      {{{0, "null.monitor", true}, {1, "alsa_input.usb-mic", false}}, true},
      {{}, false},
      {{{3, "", false}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_microphone(c.sources), c.mic) << c.sources.size() << " source(s)";
  }
  // No server at all: no microphone.
  quorvane::testing::TempDir dir;
  SoundSourceWatch none({.server = "unix:" + (dir / "no-such-socket").string()});
  EXPECT_FALSE(none.sources(std::chrono::seconds(30)).has_value());
  EXPECT_FALSE(microphone_available(none, std::chrono::seconds(30)));
}

TEST(PermissionProbe, TheScreenIsAlwaysGranted) {
  quorvane::testing::TempDir dir;
  PermissionProbeOptions options;
  options.device_dir = dir.path();
  SoundSourceWatch none({.server = "unix:" + (dir / "no-such-socket").string()});
  // The options hold only a pointer, so the watch has to outlive the probe call.
  options.sound_sources = &none;
  auto status = probe_permissions(options);
  EXPECT_TRUE(status.screen);
  EXPECT_FALSE(status.mic);
  EXPECT_FALSE(status.camera);
}

}  // namespace
