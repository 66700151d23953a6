// The Linux stand-ins behind permissions_status: a readable video device, a capture source.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "commands/permission_probe.hpp"
#include "support/temp_dir.hpp"

using namespace quorvane;
using namespace quorvane::commands;

namespace {

TEST(PermissionProbe, CameraNeedsAReadableVideoDevice) {
  quorvane::testing::TempDir dev;
  EXPECT_FALSE(camera_available(dev.path()));
  EXPECT_FALSE(camera_available(dev.path() / "missing"));
  std::ofstream(dev / "audio0") << "";
  EXPECT_FALSE(camera_available(dev.path())) << "only video* entries count";
  std::ofstream(dev / "video0") << "";
  ::chmod((dev / "video0").c_str(), 0);
  if (::geteuid() != 0) {
    EXPECT_FALSE(camera_available(dev.path())) << "an unreadable device is no camera";
  }
  ::chmod((dev / "video0").c_str(), 0600);
  EXPECT_TRUE(camera_available(dev.path()));
}

// A sound-server client that prints what it was given as its answer.
std::filesystem::path fake_pactl(const quorvane::testing::TempDir& dir, const std::string& listing, int status = 0) {
  auto path = dir / "pactl";
  std::ofstream(path) << "#!/bin/sh\n[ \"$*\" = \"list short sources\" ] || exit 9\nprintf '" << listing
                      << "'\nexit " << status << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(PermissionProbe, MicrophoneNeedsASourceThatIsNotAMonitor) {
  quorvane::testing::TempDir dir;
  struct Case {
    std::string listing;
    int status;
    bool mic;
  };
  const Case cases[] = {
      {"0\\talsa_output.pci.analog-stereo.monitor\\tmodule-alsa-card.c\\ts16le 2ch 44100Hz\\tSUSPENDED\\n", 0, false},
      {"0\\tnull.monitor\\tmodule-null-sink.c\\ts16le\\tIDLE\\n1\\talsa_input.usb-mic\\tmodule-alsa-card.c\\ts16le\\t"
       "RUNNING\\n",
       0, true},
      {"", 0, false},
      {"1\\talsa_input.usb-mic\\tx\\ty\\tz\\n", 1, false},  // the server did not answer
  };
  for (const auto& c : cases) {
    auto pactl = fake_pactl(dir, c.listing, c.status);
    EXPECT_EQ(microphone_available(pactl.string(), std::chrono::seconds(10)), c.mic) << c.listing;
  }
  EXPECT_FALSE(microphone_available((dir / "no-such-program").string(), std::chrono::seconds(10)));
}

TEST(PermissionProbe, TheScreenIsAlwaysGranted) {
  quorvane::testing::TempDir dir;
  PermissionProbeOptions options;
  options.device_dir = dir.path();
  options.pactl = (dir / "no-such-program").string();
  auto status = probe_permissions(options);
  EXPECT_TRUE(status.screen);
  EXPECT_FALSE(status.mic);
  EXPECT_FALSE(status.camera);
}

}  // namespace
