#include "enrich/enrichment_commands.hpp"

#include "commands/replies.hpp"
#include "enrich/enrichment_triggers.hpp"
#include "enrich/pipeline_status.hpp"

namespace quorvane::enrich {
namespace {

using commands::CommandContext;
using commands::null_or_text;
using commands::on_store;
using commands::Reply;

struct GenerateArgs {
  std::string mediaId;
  std::optional<std::string> only;
};
const auto& record_reader(std::type_identity<GenerateArgs>) {
  static const auto reader =
      RecordReader<GenerateArgs>("GenerateArgs").field("mediaId", &GenerateArgs::mediaId).field("only", &GenerateArgs::only);
  return reader;
}

struct MediaArgs {
  std::string mediaId;
};
const auto& record_reader(std::type_identity<MediaArgs>) {
  static const auto reader = RecordReader<MediaArgs>("MediaArgs").field("mediaId", &MediaArgs::mediaId);
  return reader;
}

Reply generate_enrichment(CommandContext& ctx, const GenerateArgs& args) {
  auto triggers = ctx.state<EnrichmentTriggers>();
  if (!triggers) return fail(triggers.error());
  return null_or_text((*triggers)->generate_enrichment(args.mediaId, args.only));
}

Reply pipeline_status(CommandContext&, core::Store& store, const MediaArgs& args) {
  auto status = enrich::pipeline_status(store, args.mediaId);
  if (!status) return fail(status.error());
  return json_forms::pipeline_status_json(*status);
}

}  // namespace

void register_enrichment_commands(commands::Dispatcher& dispatcher) {
  dispatcher.add("generate_enrichment", generate_enrichment);
  dispatcher.add_blocking("pipeline_status", on_store(pipeline_status));
}

}  // namespace quorvane::enrich
