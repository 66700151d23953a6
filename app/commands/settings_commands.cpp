#include "commands/settings_commands.hpp"

#include "commands/command_state.hpp"
#include "core/app_state.hpp"
#include "core/settings.hpp"

namespace quorvane::commands {

namespace {

// Stored as compact JSON with exactly these two keys in this order; the capture preference
// reader takes it back from there.
Reply set_capture_prefs(CommandContext& ctx) {
  auto mic = ctx.required<bool>("mic");
  if (!mic) return fail(mic.error());
  auto system_audio = ctx.required<bool>("systemAudio");
  if (!system_audio) return fail(system_audio.error());
  auto state = ctx.state<core::AppState>();
  if (!state) return fail(state.error());
  nlohmann::ordered_json value;
  value["mic"] = *mic;
  value["systemAudio"] = *system_audio;
  if (auto stored = core::set_meta(*(*state)->store, "capture_prefs", value.dump()); !stored) {
    return fail(stored.error().text());
  }
  return nullptr;
}

}  // namespace

void register_settings_commands(Dispatcher& dispatcher) { dispatcher.add("set_capture_prefs", set_capture_prefs); }

}  // namespace quorvane::commands
