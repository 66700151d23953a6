#pragma once
// The preferences every screen recording follows without being told at its start: the
// exclusion list and the capture quality (the long edge of the picture), stored in app_meta and
// installed into the live values the recorders read when they start.
#include <cstdint>
#include <string>
#include <vector>

#include "capture/exclusions.hpp"
#include "core/store.hpp"
#include "runtime/result.hpp"

namespace quorvane::commands {
class Dispatcher;
}

namespace quorvane::recording {

inline constexpr std::uint32_t kDefaultLongEdge = 1920;
bool is_allowed_long_edge(std::uint32_t pixels);  // 1280, 1920, 2560 or 3840

// Trimmed, entries without bundle id and app dropped, repeats folded into the first (whose
// `enabled` the last repeat sets), in order of first appearance.
std::vector<capture::Exclusion> normalize_exclusions(std::vector<capture::Exclusion> list);

// The stored list as stored; empty when absent or unreadable.
std::vector<capture::Exclusion> load_capture_exclusions(core::Store& store);
// The stored long edge; 1920 when absent or not an unsigned 32-bit decimal ("+" allowed).
std::uint32_t load_capture_long_edge(core::Store& store);

// At launch: the stored quality (when allowed) and exclusion list become the live values.
void install_capture_prefs(core::Store& store);
// The desktop portal's restore tokens (Wayland) are kept in the store, so the person picks a
// screen or window once. The store must outlive every later recording.
void install_portal_token_store(core::Store& store);

void register_capture_pref_commands(commands::Dispatcher& dispatcher);

}  // namespace quorvane::recording
