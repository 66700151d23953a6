#pragma once
// The content hashes whose detection runs right now, process-wide, so that one content is never
// detected twice at once however the detections were started. The mutex is held for one insert
// or one removal only, never while a detection runs.
#include <string>
#include <string_view>

namespace quorvane::scenes {

// True when the key was absent and is now in the set.
bool scene_inflight_insert(std::string_view key);
void scene_inflight_remove(std::string_view key);

// Holds a key for one detection: inserted on construction (claimed() tells whether it was
// free), removed on destruction when it was claimed, whatever the detection's outcome.
class SceneInflightClaim {
 public:
  explicit SceneInflightClaim(std::string key) : key_(std::move(key)), claimed_(scene_inflight_insert(key_)) {}
  ~SceneInflightClaim() {
    if (claimed_) scene_inflight_remove(key_);
  }
  SceneInflightClaim(const SceneInflightClaim&) = delete;
  SceneInflightClaim& operator=(const SceneInflightClaim&) = delete;
  bool claimed() const { return claimed_; }

 private:
  std::string key_;
  bool claimed_;
};

}  // namespace quorvane::scenes
