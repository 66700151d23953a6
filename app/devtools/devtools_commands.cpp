#include "devtools/devtools_commands.hpp"

#include <optional>
#include <string>

#include "commands/dispatcher.hpp"
#include "commands/replies.hpp"
#include "core/devtools_captures.hpp"
#include "devtools/extension_routes.hpp"
#include "devtools/log_reader.hpp"
#include "runtime/xdg_dirs.hpp"

namespace quorvane::mcp {

// The "filter" argument: every member optional, null as absent, other keys ignored.
inline const auto& record_reader(std::type_identity<DevtoolsLogFilter>) {
  static const auto reader = RecordReader<DevtoolsLogFilter>("DevtoolsLogFilter")
                                 .field("kind", &DevtoolsLogFilter::kind)
                                 .field("level", &DevtoolsLogFilter::level)
                                 .field("statusMin", &DevtoolsLogFilter::statusMin)
                                 .field("statusMax", &DevtoolsLogFilter::statusMax)
                                 .field("host", &DevtoolsLogFilter::host)
                                 .field("contentType", &DevtoolsLogFilter::contentType)
                                 .field("offsetMinMs", &DevtoolsLogFilter::offsetMinMs)
                                 .field("offsetMaxMs", &DevtoolsLogFilter::offsetMaxMs)
                                 .field("limit", &DevtoolsLogFilter::limit);
  return reader;
}

}  // namespace quorvane::mcp

namespace quorvane::devtools {

namespace {

using commands::CommandContext;
using commands::Reply;
using Json = nlohmann::ordered_json;

struct LogArgs {
  std::string mediaId;
  std::optional<LogFilter> filter;
};
const auto& record_reader(std::type_identity<LogArgs>) {
  static const auto reader =
      RecordReader<LogArgs>("DevtoolsLogArgs").field("mediaId", &LogArgs::mediaId).field("filter", &LogArgs::filter);
  return reader;
}

struct ExportArgs {
  std::string mediaId;
};
const auto& record_reader(std::type_identity<ExportArgs>) {
  static const auto reader = RecordReader<ExportArgs>("ExportDevtoolsLogArgs").field("mediaId", &ExportArgs::mediaId);
  return reader;
}

Reply get_devtools_log(CommandContext&, core::Store& store, const LogArgs& args) {
  auto result = filter_devtools_log(store, args.mediaId, args.filter.value_or(LogFilter{}));
  if (!result) return fail(result.error());
  if (!*result) return nullptr;
  return std::move(**result);
}

Reply export_log(CommandContext&, core::Store& store, const ExportArgs& args) {
  auto exported = export_devtools_log(store, args.mediaId, xdg::downloads_dir());
  if (!exported) return fail(exported.error());
  return exported->string();
}

Reply present_media_ids(CommandContext&, core::Store& store) {
  return commands::reply_or_text(core::devtools_present_media_ids(store),
                                 [](const std::vector<std::string>& ids) { return Json(ids); });
}

Reply present(CommandContext&, const std::shared_ptr<ExtensionPresence>& presence) {
  return extension_present(*presence);
}

Reply connected(CommandContext& ctx, const std::shared_ptr<ExtensionPresence>& presence) {
  auto store = commands::store_of(ctx);
  if (!store) return extension_present(*presence);
  return extension_connected(**store, *presence);
}

}  // namespace

void register_devtools_commands(commands::Dispatcher& dispatcher) {
  dispatcher.add_blocking("get_devtools_log", commands::on_store(get_devtools_log));
  dispatcher.add_blocking("export_devtools_log", commands::on_store(export_log));
  dispatcher.add("devtools_present_media_ids", commands::on_store(present_media_ids));
  dispatcher.add("devtools_extension_present", commands::on_state(present));
  dispatcher.add("devtools_extension_connected", commands::on_state(connected));
}

}  // namespace quorvane::devtools
