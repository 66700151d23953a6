/*
 * Matches applications and windows against exclusion rules. The matching functions work on the
 * list they are given; the process-wide list is separate, replaced whole and read by copy under
 * one mutex. A recorder's snapshot therefore stays unchanged when the setting is applied again.
 */
#include "capture/exclusions.hpp"

#include <algorithm>
#include <mutex>

namespace quorvane::capture {

namespace {

AppIdentity effective(const AppIdentity& app) {
  if (!app.own) return app;
  return {std::string(kOwnBundleId), std::string(kOwnAppName), true};
}

std::mutex list_mutex;
std::vector<Exclusion>& live_list() {
  static std::vector<Exclusion> list;
  return list;
}

}  // namespace

bool exclusion_matches(const Exclusion& exclusion, const AppIdentity& app) {
  const AppIdentity who = effective(app);
  // When both ids are present they alone decide: differing ids don't match even if the names are
  // equal.
  if (!exclusion.bundle_id.empty() && !who.bundle_id.empty()) return exclusion.bundle_id == who.bundle_id;
  return !exclusion.app.empty() && exclusion.app == who.name;
}

bool app_is_excluded(const std::vector<Exclusion>& exclusions, const AppIdentity& app) {
  return std::ranges::any_of(exclusions, [&](const Exclusion& e) { return e.enabled && exclusion_matches(e, app); });
}

bool window_is_excepted(const std::vector<Exclusion>& exclusions, const AppIdentity& app, std::string_view title) {
  if (app.own && title == kFrameWindowTitle) return false;
  bool any_match = false;
  for (const Exclusion& e : exclusions) {
    if (!e.enabled || !exclusion_matches(e, app)) continue;
    any_match = true;
    // With rules titled "Chat" and "Mail" for one application, its window "Notes" stays and "Mail"
    // does not.
    if (!e.title || *e.title == title) return false;
  }
  return any_match;
}

void apply_capture_exclusions(std::vector<Exclusion> exclusions) {
  std::lock_guard lock(list_mutex);
  live_list() = std::move(exclusions);
}

std::vector<Exclusion> capture_exclusions_snapshot() {
  std::lock_guard lock(list_mutex);
  return live_list();
}

}  // namespace quorvane::capture
