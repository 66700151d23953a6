#pragma once
// Capture exclusions: which applications (and which of their windows) a screen recording should
// leave out. X11 has no way to keep a window out of a grab of the screen, so on this platform the
// decision is made and logged but the picture still shows those windows; the rules stay here,
// pure, so a back end that can act on them needs nothing else.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::capture {

struct Exclusion {
  std::string bundle_id;  // may be empty
  std::string app;
  std::optional<std::string> title;
  bool enabled = true;
};

// An application as capture sees it; `own` marks this process.
struct AppIdentity {
  std::string bundle_id;
  std::string name;
  bool own = false;
};

// Our own identity, as exclusions name it.
inline constexpr std::string_view kOwnBundleId = "tech.tessmark.quorvane";
inline constexpr std::string_view kOwnAppName = "quorvane";
// The recording-frame overlay's title: never kept in the picture.
inline constexpr std::string_view kFrameWindowTitle = "quorvane-frame";

// Both bundle ids non-empty: they must be equal; else the exclusion's app name must be non-empty
// and equal to the application's name. For our own process our own id and name are used.
bool exclusion_matches(const Exclusion& exclusion, const AppIdentity& app);

// An enabled exclusion matches the application.
bool app_is_excluded(const std::vector<Exclusion>& exclusions, const AppIdentity& app);

// A window of an excluded application that stays in the picture: some enabled exclusion matches
// its application, and none of the matching ones is title-less or names exactly this title. Our
// own frame overlay is never kept.
bool window_is_excepted(const std::vector<Exclusion>& exclusions, const AppIdentity& app, std::string_view title);

// The process-wide list the recorders copy at each start (installed by the recording control
// from the `capture_exclusions` setting).
void apply_capture_exclusions(std::vector<Exclusion> exclusions);
std::vector<Exclusion> capture_exclusions_snapshot();

}  // namespace quorvane::capture
