// The capture source and permission commands through the real dispatcher, on the synthetic
// sources, and the application identities read from .desktop entries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "capture/app_identity.hpp"
#include "capture/capture_commands.hpp"
#include "capture/display_thumbnail.hpp"
#include "commands/command_fixture.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::capture {
namespace {

using quorvane::testing::error;
using quorvane::testing::ok;

class CaptureCommands : public quorvane::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ::setenv("QUORVANE_CAPTURE_SOURCE", "synthetic", 1);
    register_source_commands(dispatcher_);
  }
};

TEST_F(CaptureCommands, SourcesListTheSyntheticDisplayAndCamera) {
  EXPECT_EQ(invoke("list_displays"),
            ok(R"([{"displayId":1,"width":1920,"height":1080,"x":0.0,"y":0.0,"primary":true,"thumbnail":null}])"));
  auto with_thumbnail = invoke("list_displays", R"({"withThumbnails":true})");
  ASSERT_TRUE(with_thumbnail.ok) << with_thumbnail.json;
  auto listed = nlohmann::json::parse(with_thumbnail.json);
  EXPECT_TRUE(listed[0]["thumbnail"].get<std::string>().starts_with("data:image/jpeg;base64,/9j/"));
  EXPECT_EQ(invoke("list_windows"), ok("[]"));
  EXPECT_EQ(invoke("list_cameras"),
            ok(R"([{"cameraId":"synthetic-camera","name":"Synthetic Camera","builtIn":true,"continuity":false}])"));
  EXPECT_EQ(invoke("list_displays", R"({"withThumbnails":"yes"})").ok, false);
  EXPECT_EQ(invoke("get_app_icon"), error("invalid args `bundleId` for command `get_app_icon`: command get_app_icon "
                                          "missing required key bundleId"));
  EXPECT_EQ(invoke("get_app_icon", R"({"bundleId":""})"), ok("null"));
  EXPECT_EQ(invoke("prompt_camera_access"), ok("null"));
  EXPECT_EQ(invoke("prompt_microphone_access"), ok("null"));
  EXPECT_EQ(invoke("activate_screen_recording"), ok("true"));
}

TEST(ThumbnailSize, KeepsTheProportionsAtLeastTwoAndEven) {
  EXPECT_EQ(thumbnail_size(1, 1), (std::pair<std::uint32_t, std::uint32_t>{320, 320}));
  EXPECT_EQ(thumbnail_size(3024, 1964), (std::pair<std::uint32_t, std::uint32_t>{320, 206}));
  EXPECT_EQ(thumbnail_size(0, 0), (std::pair<std::uint32_t, std::uint32_t>{320, 320}));
  EXPECT_EQ(thumbnail_size(100000, 10), (std::pair<std::uint32_t, std::uint32_t>{320, 2}));
}

TEST(AppIdentity, StemsAndDesktopEntriesAndTheirIcons) {
  struct Case {
    const char* path;
    std::optional<std::string> stem;
  };
  const Case stems[] = {
      {"/usr/bin/firefox", "firefox"}, {"/tmp/notes.txt", "notes"}, {"/", std::nullopt},
      {"/a/..", ".."},                 {"/a/.hidden", ".hidden"},  {"/a/archive.tar.gz", "archive.tar"},
      {"/a/b/", "b"},
  };
  for (const auto& c : stems) EXPECT_EQ(file_stem_of(c.path), c.stem) << c.path;

  quorvane::testing::TempDir home;
  const auto apps = home.path() / "share" / "applications";
  const auto icons = home.path() / "share" / "icons" / "hicolor" / "48x48" / "apps";
  std::filesystem::create_directories(apps);
  std::filesystem::create_directories(icons);
  std::ofstream(apps / "org.example.Editor.desktop")
      << "[Desktop Entry]\nType=Application\nName=Editor\nExec=editor %f\nIcon=example-editor\nStartupWMClass=Editor\n";
  std::ofstream(apps / "viewer.desktop") << "[Desktop Entry]\nType=Application\nName=Viewer\nExec=viewer\nIcon=none\n";
  const std::string png("\x89PNG\r\n\x1a\n-fake-", 14);
  std::ofstream(icons / "example-editor.png", std::ios::binary) << png;
  ::setenv("XDG_DATA_HOME", (home.path() / "share").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (home.path() / "empty").c_str(), 1);

  auto editor = app_identity_for_path(apps / "org.example.Editor.desktop");
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->bundle_id, "Editor") << "the window class its windows carry";
  EXPECT_EQ(editor->app, "org.example.Editor");
  auto viewer = app_identity_for_path(apps / "viewer.desktop");
  ASSERT_TRUE(viewer);
  EXPECT_EQ(viewer->bundle_id, "viewer");
  auto plain = app_identity_for_path(home.path() / "notes.txt");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->bundle_id, "");

  EXPECT_EQ(get_app_icon("Editor"), "data:image/png;base64,iVBORw0KGgotZmFrZS0=");
  EXPECT_EQ(get_app_icon("editor"), get_app_icon("Editor")) << "window classes differ in case";
  EXPECT_EQ(get_app_icon("viewer"), std::nullopt) << "an icon the theme does not have";
  EXPECT_EQ(get_app_icon("nobody"), std::nullopt);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_DATA_DIRS");
}

}  // namespace
}  // namespace quorvane::capture
