#pragma once
// Videos for scene detection, made once per test program with ffmpeg's lavfi sources, and a
// store test that places them in the library as items.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/sql.hpp"
#include "core/store_fixture.hpp"
#include "runtime/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::testing {

class SceneVideos {
 public:
  static const SceneVideos& get() {
    static SceneVideos videos;
    return videos;
  }

  std::filesystem::path operator/(const std::string& name) const { return dir_.path() / name; }

  // greys.mp4: ten 1-second solid greys, each far from the one before (10 s, 10 fps).
  // fade.mp4: black fading to white over 6 s, one key frame: no scene change anywhere.
  // still.mp4: one grey for 4 s, one key frame.
  // tone.m4a: 1 s of sine.
  SceneVideos() {
    std::vector<std::string> args;
    const char* greys[] = {"0x000000", "0xffffff", "0x202020", "0xe0e0e0", "0x404040",
                           "0xc0c0c0", "0x606060", "0xa0a0a0", "0x101010", "0xf0f0f0"};
    std::string inputs;
    for (int i = 0; i < 10; ++i) {
      args.insert(args.end(), {"-f", "lavfi", "-i", std::string("color=c=") + greys[i] + ":s=160x120:r=10:d=1"});
      inputs += "[" + std::to_string(i) + "]";
    }
    args.insert(args.end(), {"-filter_complex", inputs + "concat=n=10:v=1:a=0", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                             "-preset", "ultrafast", path("greys.mp4")});
    ffmpeg(args);
    ffmpeg({"-f", "lavfi", "-i", "color=c=white:s=160x120:r=10:d=6,fade=t=in:st=0:d=6", "-pix_fmt", "yuv420p", "-c:v",
            "libx264", "-preset", "ultrafast", "-g", "1000", "-sc_threshold", "0", path("fade.mp4")});
    ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=160x120:r=10:d=4", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset",
            "ultrafast", "-g", "1000", "-sc_threshold", "0", path("still.mp4")});
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000", "-t", "1", path("tone.m4a")});
  }

 private:
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  static void ffmpeg(std::vector<std::string> args) {
    SubprocessOptions options;
    options.program = "ffmpeg";
    options.args = {"-v", "error", "-y"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    auto done = run(std::move(options));
    ASSERT_TRUE(done && done->success()) << (done ? done->stderr_text : done.error());
  }

  TempDir dir_;
};

struct SceneItem {
  std::string id;
  std::string fixture;  // a SceneVideos file copied into the library; empty: no file
  std::optional<std::int64_t> duration_ms;
  std::string kind = "video";
  std::optional<std::string> sha256;  // none: "hash-" + id
  std::string rel_path = "";  // empty: the fixture's name
};

// Places the item's row (and a copy of its fixture) in the library.
inline void add_scene_item(core::Store& store, const SceneItem& item) {
  const std::string rel_path = item.rel_path.empty() ? item.id + "-" + item.fixture : item.rel_path;
  if (!item.fixture.empty()) std::filesystem::copy_file(SceneVideos::get() / item.fixture, store.media_root() / rel_path);
  const std::string sha = item.sha256.value_or("hash-" + item.id);
  auto done = store.write().with([&](sqlite::Database& db) {
    return core::sql::execute(db,
                              "INSERT INTO media_items (id, sha256, rel_path, kind, mime, duration_ms, source, created_at, "
                              "updated_at) VALUES (?1, ?2, ?3, ?4, 'video/mp4', ?5, 'import', '2024-01-01 10:00:00', "
                              "'2024-01-01 10:00:00')",
                              item.id, sha, rel_path, item.kind, item.duration_ms);
  });
  ASSERT_TRUE(done) << done.error().text();
}

class SceneStoreTest : public StoreTest {
 protected:
  const SceneVideos& videos() { return SceneVideos::get(); }
  void add_item(const SceneItem& item) { add_scene_item(store(), item); }

  std::filesystem::path frames_of(const std::string& sha) { return media_root_ / "frames" / sha; }

  // File names in a folder, sorted.
  static std::vector<std::string> files_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace quorvane::testing
