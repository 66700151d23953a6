#pragma once
// A library with a store, a headless shell that records events, and clips generated once per
// test program with ffmpeg's lavfi sources; plus ffprobe questions about rendered items.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/store_fixture.hpp"
#include "editor/editor_sources.hpp"
#include "library/media_import.hpp"
#include "runtime/subprocess.hpp"
#include "runtime/text.hpp"
#include "shell/headless_shell.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::testing {

inline Completed run_tool(const std::string& program, std::vector<std::string> args) {
  SubprocessOptions options;
  options.program = program;
  options.args = std::move(args);
  auto done = run(std::move(options));
  EXPECT_TRUE(done) << done.error();
  return done ? *done : Completed{};
}

// Each clip is made the first time a test asks for it (ctest runs every test in its own process).
class EditorClips {
 public:
  static const EditorClips& get() {
    static EditorClips clips;
    return clips;
  }

  // clip10.mp4: 10 s 320x240 24 fps with a tone; a720.mp4: 3 s 1280x720 30 fps with a tone;
  // b360.mp4: 3 s 640x360 25 fps without audio; tone_gap.wav: tone 0-1 s, silence 1-2.5 s, tone
  // 2.5-3.5 s; long.mp4: 60 s 640x480 with a tone (slow enough to cancel); voice.m4a: 2 s audio.
  std::filesystem::path operator/(const std::string& name) const {
    const auto path = dir_.path() / name;
    std::lock_guard lock(mutex_);
    if (std::filesystem::exists(path)) return path;
    const std::string sine = "sine=frequency=440:sample_rate=48000";
    auto video = [&](const std::string& source, const std::string& seconds, bool audio) {
      std::vector<std::string> args{"-f", "lavfi", "-i", source};
      if (audio) args.insert(args.end(), {"-f", "lavfi", "-i", sine});
      args.insert(args.end(), {"-t", seconds, "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast"});
      if (audio) args.insert(args.end(), {"-c:a", "aac", "-shortest"});
      return args;
    };
    std::vector<std::string> args;
    if (name == "clip10.mp4") args = video("testsrc2=size=320x240:rate=24", "10", true);
    if (name == "a720.mp4") args = video("testsrc2=size=1280x720:rate=30", "3", true);
    if (name == "b360.mp4") args = video("testsrc2=size=640x360:rate=25", "3", false);
    if (name == "long.mp4") args = video("testsrc2=size=640x480:rate=30", "60", true);
    if (name == "tone_gap.wav") {
      args = {"-f", "lavfi", "-i", "aevalsrc=if(between(t\\,1\\,2.5)\\,0\\,0.5*sin(2*PI*440*t)):s=48000:d=3.5"};
    }
    if (name == "voice.m4a") args = {"-f", "lavfi", "-i", sine, "-t", "2", "-c:a", "aac"};
    std::vector<std::string> full{"-v", "error", "-y"};
    full.insert(full.end(), args.begin(), args.end());
    full.push_back(path.string());
    auto done = run_tool("ffmpeg", full);
    EXPECT_TRUE(done.success()) << name << ": " << done.stderr_text;
    return path;
  }

 private:
  TempDir dir_;
  mutable std::mutex mutex_;
};

struct ProbedFile {
  double seconds = 0;
  std::string size;  // "WxH" of the first video stream, empty without one
  bool audio = false;
};

inline ProbedFile probe_file(const std::filesystem::path& path) {
  ProbedFile out;
  auto duration = run_tool("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "default=nk=1:nw=1",
                                       path.string()});
  out.seconds = std::atof(duration.stdout_text.c_str());
  auto size = run_tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                                   "-of", "csv=s=x:p=0", path.string()});
  out.size = std::string(trim_ascii(size.stdout_text));
  auto audio = run_tool("ffprobe", {"-v", "error", "-select_streams", "a", "-show_entries", "stream=index", "-of",
                                    "csv=p=0", path.string()});
  out.audio = !trim_ascii(audio.stdout_text).empty();
  return out;
}

class EditorTest : public StoreTest {
 protected:
  const EditorClips& clips = EditorClips::get();
  shell::HeadlessShell app;
  editor::RenderChildren children;
  std::unique_ptr<editor::RenderEnv> env_;

  void SetUp() override {
    StoreTest::SetUp();
    env_ = std::make_unique<editor::RenderEnv>(editor::RenderEnv{app, store(), children});
  }

  editor::RenderEnv& env() { return *env_; }

  core::MediaItem import(const std::string& clip, const std::string& title) {
    auto item = library::import_media_file(store(), clips / clip, "import", {title, std::nullopt, std::nullopt});
    EXPECT_TRUE(item) << clip << ": " << item.error().text();
    return item.value_or(core::MediaItem{});
  }

  std::filesystem::path file_of(const core::MediaItem& item) { return media_root_ / item.rel_path; }

  std::vector<nlohmann::json> events(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const auto& event : app.delivered_events()) {
      if (event.name == name) out.push_back(nlohmann::json::parse(event.payload_json));
    }
    return out;
  }

  bool render_folder_exists() { return std::filesystem::exists(media_root_ / ".render-tmp"); }
};

}  // namespace quorvane::testing
