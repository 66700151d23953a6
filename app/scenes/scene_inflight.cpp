/*
 * Keeps one process-wide set of keys behind a mutex; inserting tells whether the key was new, and
 * removing an absent key does nothing.
 */
#include "scenes/scene_inflight.hpp"

#include <mutex>
#include <set>

namespace quorvane::scenes {
namespace {

struct InflightSet {
  std::mutex mutex;
  // std::less<> lets find take a string_view without building a string.
  std::set<std::string, std::less<>> keys;
};

InflightSet& inflight() {
  static InflightSet set;
  return set;
}

}  // namespace

bool scene_inflight_insert(std::string_view key) {
  auto& set = inflight();
  std::lock_guard lock(set.mutex);
  return set.keys.emplace(key).second;
}

void scene_inflight_remove(std::string_view key) {
  auto& set = inflight();
  std::lock_guard lock(set.mutex);
  if (auto found = set.keys.find(key); found != set.keys.end()) set.keys.erase(found);
}

}  // namespace quorvane::scenes
