/*
 * Keeps two store entries that decide whether the onboarding screen appears and where it resumes.
 * The writers replace a value and never delete a key, so the reader takes blank text as no
 * checkpoint. Store errors go back to the caller.
 */
#include "cloud/onboarding_state.hpp"

#include "core/settings.hpp"
#include "runtime/strict_json.hpp"
#include "runtime/text.hpp"
#include "share/share_transport.hpp"

namespace quorvane::cloud {

namespace {
constexpr std::string_view kDismissed = "onboarding_dismissed";
constexpr std::string_view kCheckpoint = "onboarding_checkpoint";
}  // namespace

core::CoreResult<nlohmann::ordered_json> onboarding_state(core::Store& store, bool dry_run) {
  nlohmann::ordered_json reply;
  if (dry_run) {
    reply["needsOnboarding"] = true;
    reply["checkpoint"] = nullptr;
    return reply;
  }
  auto dismissed = core::get_meta(store, kDismissed);
  if (!dismissed) return core::core_fail(dismissed.error());
  const bool configured = share::share_configured(store);
  auto stored = core::get_meta(store, kCheckpoint);
  if (!stored) return core::core_fail(stored.error());
  nlohmann::ordered_json checkpoint = nullptr;
  // Text that doesn't parse leaves the checkpoint null instead of failing the call, so "" and
  // "{bad" both reply null.
  if (*stored && !trim_ascii(**stored).empty()) {
    if (auto parsed = parse_strict(**stored)) checkpoint = *parsed;
  }
  // Configured sharing is enough by itself: with nothing dismissed and configured true, !(false ||
  // true) gives false.
  reply["needsOnboarding"] = !((*dismissed && **dismissed == "1") || configured);
  reply["checkpoint"] = std::move(checkpoint);
  return reply;
}

core::CoreStatus set_onboarding_checkpoint(core::Store& store, bool dry_run, const nlohmann::json& checkpoint) {
  if (dry_run) return {};
  return core::set_meta(store, kCheckpoint, checkpoint.dump());
}

core::CoreStatus clear_onboarding_checkpoint(core::Store& store, bool dry_run) {
  if (dry_run) return {};
  return core::set_meta(store, kCheckpoint, "");
}

core::CoreStatus skip_onboarding(core::Store& store, bool dry_run) {
  if (dry_run) return {};
  return core::set_meta(store, kDismissed, "1");
}

bool opens_externally(std::string_view url) { return url.size() >= 8 && url.substr(0, 8) == "https://"; }

}  // namespace quorvane::cloud
