#include "commands/settings_commands.hpp"

#include "commands/replies.hpp"
#include "core/settings.hpp"

namespace quorvane::commands {

namespace {

// Stored as compact JSON with exactly these two keys in this order; the capture preference
// reader takes it back from there.
struct CapturePrefs {
  bool mic = false;
  bool systemAudio = false;
};
const auto& record_reader(std::type_identity<CapturePrefs>) {
  static const auto reader =
      RecordReader<CapturePrefs>("CapturePrefs").field("mic", &CapturePrefs::mic).field("systemAudio", &CapturePrefs::systemAudio);
  return reader;
}

Reply set_capture_prefs(CommandContext&, core::Store& store, const CapturePrefs& prefs) {
  if (auto stored = core::set_meta(store, "capture_prefs", write_record(prefs).dump()); !stored) {
    return fail(stored.error().text());
  }
  return nullptr;
}

}  // namespace

void register_settings_commands(Dispatcher& dispatcher) { dispatcher.add("set_capture_prefs", on_store(set_capture_prefs)); }

}  // namespace quorvane::commands
