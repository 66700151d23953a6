#include "capture/mic_commands.hpp"

#include "capture/aec_spike.hpp"
#include "capture/mic_choice.hpp"
#include "commands/dispatcher.hpp"
#include "commands/replies.hpp"
#include "runtime/strict_json.hpp"

namespace quorvane::capture {

namespace {

using commands::CommandContext;
using commands::Reply;
using Json = nlohmann::ordered_json;

struct AecSpikeArgs {
  double secs = 0;
};
const auto& record_reader(std::type_identity<AecSpikeArgs>) {
  static const auto reader = RecordReader<AecSpikeArgs>("AecSpikeArgs").field("secs", &AecSpikeArgs::secs);
  return reader;
}

Reply preferred_mic_command(CommandContext&) {
  auto mic = preferred_mic_name();
  return mic ? Json(mic->name) : Json(nullptr);
}

Reply aec_spike_command(CommandContext&, const AecSpikeArgs& args) { return aec_spike_record(args.secs); }

}  // namespace

void register_mic_commands(commands::Dispatcher& dispatcher) {
  dispatcher.add("preferred_mic_name", preferred_mic_command);
  dispatcher.add("aec_spike_record", aec_spike_command);
}

}  // namespace quorvane::capture
