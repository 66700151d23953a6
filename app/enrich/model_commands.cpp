#include "enrich/model_commands.hpp"

#include "commands/replies.hpp"
#include "enrich/model_downloads.hpp"

namespace quorvane::enrich {
namespace {

using commands::CommandContext;
using commands::null_or_text;
using commands::Reply;
using Downloads = std::shared_ptr<AiModelDownloads>;

struct OptionalModelArgs {
  std::optional<std::string> model;
};
const auto& record_reader(std::type_identity<OptionalModelArgs>) {
  static const auto reader =
      RecordReader<OptionalModelArgs>("OptionalModelArgs").field("model", &OptionalModelArgs::model);
  return reader;
}

struct ModelArgs {
  std::string model;
};
const auto& record_reader(std::type_identity<ModelArgs>) {
  static const auto reader = RecordReader<ModelArgs>("ModelArgs").field("model", &ModelArgs::model);
  return reader;
}

struct CustomFileArgs {
  std::string label;
  std::string path;
};
const auto& record_reader(std::type_identity<CustomFileArgs>) {
  static const auto reader = RecordReader<CustomFileArgs>("CustomFileArgs")
                                 .field("label", &CustomFileArgs::label)
                                 .field("path", &CustomFileArgs::path);
  return reader;
}

struct CustomUrlArgs {
  std::string label;
  std::string url;
};
const auto& record_reader(std::type_identity<CustomUrlArgs>) {
  static const auto reader =
      RecordReader<CustomUrlArgs>("CustomUrlArgs").field("label", &CustomUrlArgs::label).field("url", &CustomUrlArgs::url);
  return reader;
}

// A body over the managed downloads, with or without arguments.
template <class Args>
auto on_downloads(Reply (*body)(CommandContext&, const Downloads&, const Args&)) {
  return [body](CommandContext& ctx, const Args& args) -> Reply {
    auto downloads = ctx.state<AiModelDownloads>();
    if (!downloads) return fail(downloads.error());
    return body(ctx, *downloads, args);
  };
}
inline auto on_downloads(Reply (*body)(CommandContext&, const Downloads&)) {
  return [body](CommandContext& ctx) -> Reply {
    auto downloads = ctx.state<AiModelDownloads>();
    if (!downloads) return fail(downloads.error());
    return body(ctx, *downloads);
  };
}

EventSink events_of(CommandContext& ctx) {
  return [&app = ctx.app()](const std::string& name, const nlohmann::json& payload) { (void)app.emit_all(name, payload); };
}

Reply models_status(CommandContext&, const Downloads& downloads) {
  auto rows = downloads->models_status();
  if (!rows) return fail(rows.error());
  auto out = nlohmann::ordered_json::array();
  for (const auto& row : *rows) out.push_back(json_forms::ai_model_status_json(row));
  return out;
}

Reply model_status(CommandContext&, const Downloads& downloads) {
  return active_model_status_json(downloads->active_status());
}

Reply download(CommandContext& ctx, const Downloads& downloads, const OptionalModelArgs& args) {
  return null_or_text(downloads->request_download(args.model, ctx.runtime(), events_of(ctx)));
}

Reply cancel(CommandContext&, const Downloads& downloads) {
  downloads->cancel();
  return nullptr;
}

Reply remove(CommandContext&, const Downloads& downloads, const OptionalModelArgs& args) {
  return null_or_text(downloads->remove(args.model));
}

Reply select(CommandContext&, const Downloads& downloads, const ModelArgs& args) {
  return null_or_text(downloads->select(args.model));
}

Reply add_custom(CommandContext&, const Downloads& downloads, const CustomFileArgs& args) {
  auto row = downloads->add_custom_model(args.label, args.path);
  if (!row) return fail(row.error());
  return json_forms::ai_model_status_json(*row);
}

Reply add_custom_url(CommandContext& ctx, const Downloads& downloads, const CustomUrlArgs& args) {
  auto row = downloads->add_custom_model_url(args.label, args.url, events_of(ctx));
  if (!row) return fail(row.error());
  return json_forms::ai_model_status_json(*row);
}

}  // namespace

void register_model_commands(commands::Dispatcher& dispatcher) {
  dispatcher.add_blocking("ai_models_status", on_downloads(models_status));
  dispatcher.add("ai_model_status", on_downloads(model_status));
  dispatcher.add("download_ai_model", on_downloads(download));
  dispatcher.add("ai_model_cancel", on_downloads(cancel));
  dispatcher.add_blocking("remove_ai_model", on_downloads(remove));
  dispatcher.add_blocking("ai_model_select", on_downloads(select));
  dispatcher.add_blocking("ai_add_custom_model", on_downloads(add_custom));
  dispatcher.add_blocking("ai_add_custom_model_url", on_downloads(add_custom_url));
}

}  // namespace quorvane::enrich
