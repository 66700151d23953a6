/*
 * Connects the model commands to AiModelDownloads. Each handler unpacks its arguments, calls one
 * method of the shared downloads object and turns the result into a JSON reply or an error. The
 * handlers keep no state of their own, so locking and ordering are left to that object. Commands
 * that start a transfer also pass it an event sink, through which progress is reported apart from
 * the reply.
 */
#include "enrich/model_commands.hpp"

#include "commands/common_args.hpp"
#include "commands/replies.hpp"
#include "enrich/model_downloads.hpp"

namespace quorvane::enrich {
namespace {

using commands::CommandContext;
using commands::CustomFileArgs;
using commands::CustomUrlArgs;
using commands::event_sink;
using commands::ModelArgs;
using commands::null_or_text;
using commands::on_state;
using commands::OptionalModelArgs;
using commands::Reply;
using Downloads = std::shared_ptr<AiModelDownloads>;

Reply models_status(CommandContext&, const Downloads& downloads) {
  auto rows = downloads->models_status();
  if (!rows) return fail(rows.error());
  // Starting from an explicit array makes an empty list of rows come out as [] and not as null.
  auto out = nlohmann::ordered_json::array();
  for (const auto& row : *rows) out.push_back(json_forms::ai_model_status_json(row));
  return out;
}

Reply model_status(CommandContext&, const Downloads& downloads) {
  return active_model_status_json(downloads->active_status());
}

Reply download(CommandContext& ctx, const Downloads& downloads, const OptionalModelArgs& args) {
  // A reply without an error means the request was accepted, not that the model is there: the
  // transfer runs later as a task and its outcome arrives as an event.
  return null_or_text(downloads->request_download(args.model, ctx.runtime(), event_sink(ctx)));
}

Reply cancel(CommandContext&, const Downloads& downloads) {
  // The reply is the same whether or not a download was running.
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
  auto row = downloads->add_custom_model_url(args.label, args.url, event_sink(ctx));
  if (!row) return fail(row.error());
  return json_forms::ai_model_status_json(*row);
}

}  // namespace

void register_model_commands(commands::Dispatcher& dispatcher) {
  dispatcher.add_blocking("ai_models_status", on_state(models_status));
  dispatcher.add("ai_model_status", on_state(model_status));
  dispatcher.add("download_ai_model", on_state(download));
  dispatcher.add("ai_model_cancel", on_state(cancel));
  dispatcher.add_blocking("remove_ai_model", on_state(remove));
  dispatcher.add_blocking("ai_model_select", on_state(select));
  dispatcher.add_blocking("ai_add_custom_model", on_state(add_custom));
  // This handler returns after the whole transfer and the load check, whereas download_ai_model
  // returns once its task is started.
  dispatcher.add_blocking("ai_add_custom_model_url", on_state(add_custom_url));
}

}  // namespace quorvane::enrich
