// The library, sharing and link-import tools: store_info to cancel_url_import.
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "commands/json_forms/library_forms.hpp"
#include "commands/library_commands.hpp"
#include "core/library_listing.hpp"
#include "core/media_naming.hpp"
#include "library/item_lifecycle.hpp"
#include "library/media_import.hpp"
#include "mcp/ai_tools.hpp"
#include "mcp/endpoint_port.hpp"
#include "mcp/tool_arguments.hpp"
#include "mcp/tool_bodies.hpp"
#include "mcp/tool_services.hpp"
#include "runtime/log.hpp"
#include "runtime/mime.hpp"
#include "runtime/os_error.hpp"
#include "share/share_tools.hpp"
#include "shell/library_events.hpp"

namespace quorvane::mcp {

// The commit and checkout the running app was built from (generated at build time).
extern const std::string_view kBuildSha;
extern const std::string_view kCheckoutPath;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTtlMissing =
    "share_media needs ttlDays — confirm the link lifetime with the user before sharing: a number of days, or 0 "
    "to keep the link until they revoke it.";
constexpr std::string_view kTtlNotWhole = "ttlDays must be a whole number of days (0 = keep until revoked).";
constexpr std::string_view kTtlNegative =
    "ttlDays can't be negative — give a number of days, or 0 to keep the link until the user revokes it.";

ToolOutcome store_info(ToolContext& ctx, const Json&) {
  auto state = app_state(ctx);
  if (!state) return fail(state.error());
  auto info = commands::store_info(**state);
  if (!info) return fail(info.error());
  Json out = value_of(*info);
  out["mcp_url"] = mcp_endpoint_url(ctx.app.state().get<McpEndpointPort>());
  out["build_sha"] = kBuildSha;
  out["checkout_path"] = kCheckoutPath;
  return out;
}

ToolOutcome list_media(ToolContext& ctx, const Json&) {
  auto state = app_state(ctx);
  if (!state) return fail(state.error());
  return value_or_text(commands::list_media(**state));
}

ToolOutcome get_media(ToolContext& ctx, const Json& arguments) {
  auto item = item_request(ctx, arguments);
  if (!item) return fail(item.error());
  auto found = core::get_media_item(item->store(), item->id);
  if (!found) return fail(found.error().text());
  if (!*found) return nullptr;
  return json_forms::media_item_value(**found);
}

// An agent may bring in media files only: an absolute path to a regular file whose name, and the
// name of what a link points to, carry a media type the library keeps. Anything else (keys,
// profiles, documents) could otherwise be imported and then shared.
Status importable_media_path(const std::string& path) {
  const fs::path given(path);
  if (!given.is_absolute()) return fail("not an absolute path");
  struct stat info {};
  if (::stat(given.c_str(), &info) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  std::error_code ec;
  const fs::path target = fs::canonical(given, ec);
  if (ec) return fail(ec.message());
  for (const fs::path& name : {given, target}) {
    const mime::FileType* type = mime::find(mime::extension_of(name.filename().string()));
    if (type == nullptr || type->import_kind.empty()) return fail("not a media file the library imports");
  }
  return {};
}

ToolOutcome import_media(ToolContext& ctx, const Json& arguments) {
  const Json* paths = argument_member(arguments, "paths");
  const auto all_text = [](const Json& list) {
    for (const auto& element : list) {
      if (!element.is_string()) return false;
    }
    return true;
  };
  if (paths == nullptr || !paths->is_array() || !all_text(*paths)) {
    return fail("missing required argument: paths (array of absolute paths)");
  }
  auto state = app_state(ctx);
  if (!state) return fail(state.error());
  std::vector<std::string> accepted;
  std::vector<library::ImportFailure> refused;
  for (const auto& element : *paths) {
    const auto& path = element.get_ref<const std::string&>();
    if (auto checked = importable_media_path(path); !checked) {
      logging::log(logging::Area::Tasks, "import failed for {}: {}", path, checked.error());
      refused.push_back({path, checked.error()});
      continue;
    }
    accepted.push_back(path);
  }
  auto imported = library::import_media_paths(ctx.app, *(*state)->store, ctx.runtime,
                                              ctx.app.state().get<library::TranscriptionService>(), accepted);
  imported.failures.insert(imported.failures.begin(), refused.begin(), refused.end());
  if (auto refusal = library::import_refusal(imported)) return fail(*refusal);
  return value_of(json_forms::media_items_json(imported.items));
}

ToolOutcome rename_media(ToolContext& ctx, const Json& arguments) {
  auto title = required_text(arguments, "title");
  if (!title) return fail(title.error());
  auto item = item_request(ctx, arguments);
  if (!item) return fail(item.error());
  auto renamed = core::rename_media_item(item->store(), item->id, *title);
  if (!renamed) return fail(renamed.error().text());
  shell::emit_library_changed(ctx.app, "rename");
  return json_forms::media_item_value(*renamed);
}

// A body over the store and the media id that answers an acknowledgement.
template <class Body>
ToolOutcome on_item(ToolContext& ctx, const Json& arguments, std::string_view ack, Body body) {
  auto item = item_request(ctx, arguments);
  if (!item) return fail(item.error());
  return acknowledged_or_text(body(ctx, item->store(), item->id), ack);
}

ToolOutcome trash_media(ToolContext& ctx, const Json& arguments) {
  return on_item(ctx, arguments, "trashed", [](ToolContext& c, core::Store& s, const std::string& id) {
    return library::trash_media(c.app, s, id);
  });
}

ToolOutcome restore_media(ToolContext& ctx, const Json& arguments) {
  return on_item(ctx, arguments, "restored", [](ToolContext& c, core::Store& s, const std::string& id) {
    return library::restore_media(c.app, s, id);
  });
}

ToolOutcome delete_media_forever(ToolContext& ctx, const Json& arguments) {
  return on_item(ctx, arguments, "deleted", [](ToolContext& c, core::Store& s, const std::string& id) {
    return library::delete_media_and_notify(c.app, s, id);
  });
}

ToolOutcome reveal_media(ToolContext& ctx, const Json& arguments) {
  return on_item(ctx, arguments, "revealed", [](ToolContext&, core::Store& s, const std::string& id) {
    return library::reveal_media(s, id);
  });
}

ToolOutcome list_trashed(ToolContext& ctx, const Json&) {
  auto state = app_state(ctx);
  if (!state) return fail(state.error());
  auto items = core::list_trashed_media(*(*state)->store);
  if (!items) return fail(items.error().text());
  return value_of(json_forms::media_items_json(*items));
}

ToolOutcome empty_trash(ToolContext& ctx, const Json&) {
  auto state = app_state(ctx);
  if (!state) return fail(state.error());
  auto report = library::purge_trash(ctx.app, *(*state)->store);
  if (!report) return fail(report.error());
  return value_of(library::empty_trash_report_json(*report));
}

ToolOutcome play_media(ToolContext& ctx, const Json& arguments) {
  const auto at_ms = optional_count(arguments, "atMs");
  auto id = media_id_argument(arguments);
  if (!id) return fail(id.error());
  library::play_media(ctx.app, *id, at_ms);
  return acknowledged("opened");
}

ToolOutcome export_media(ToolContext& ctx, const Json& arguments) {
  auto item = item_request(ctx, arguments);
  if (!item) return fail(item.error());
  auto destination = library::export_media(item->store(), item->id);
  if (!destination) return fail(destination.error());
  return Json{{"exported_to", *destination}};
}

// Days, 0 or more: a fraction is cut toward zero (7.9 shares for 7 days) and a count too large
// for 64 bits saturates (share_media then refuses a date it cannot hold). A negative count is
// refused: to share_media it would mean "keep until revoked", a link for ever that the agent
// did not ask for.
Result<std::int64_t> ttl_days_argument(const Json& arguments) {
  const Json* member = argument_member(arguments, "ttlDays");
  if (member == nullptr) return fail(std::string(kTtlMissing));
  if (member->is_number_unsigned()) {
    const auto days = member->get<std::uint64_t>();
    return std::in_range<std::int64_t>(days) ? static_cast<std::int64_t>(days) : std::numeric_limits<std::int64_t>::max();
  }
  if (member->is_number_integer()) {
    const auto days = member->get<std::int64_t>();
    if (days < 0) return fail(std::string(kTtlNegative));
    return days;
  }
  if (member->is_number_float()) {
    const double days = member->get<double>();
    if (days < 0) return fail(std::string(kTtlNegative));
    return days >= 9223372036854775807.0 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(days);
  }
  return fail(std::string(kTtlNotWhole));
}

ToolOutcome share_media(ToolContext& ctx, const Json& arguments) {
  auto days = ttl_days_argument(arguments);
  if (!days) return fail(days.error());
  auto id = media_id_argument(arguments);
  if (!id) return fail(id.error());
  auto sharing = tool_service<share::ShareTools>(ctx, "share_media");
  if (!sharing) return fail(sharing.error());
  return value_or_text((*sharing)->share_media(*id, *days));
}

ToolOutcome revoke_share(ToolContext& ctx, const Json& arguments) {
  auto id = media_id_argument(arguments);
  if (!id) return fail(id.error());
  auto sharing = tool_service<share::ShareTools>(ctx, "revoke_share");
  if (!sharing) return fail(sharing.error());
  return value_or_text((*sharing)->revoke_share(*id));
}

ToolOutcome add_shared_link(ToolContext& ctx, const Json& arguments) {
  auto url = required_text(arguments, "url");
  if (!url) return fail(url.error());
  auto sharing = tool_service<share::ShareTools>(ctx, "add_shared_link");
  if (!sharing) return fail(sharing.error());
  return value_or_text((*sharing)->add_shared_link(*url));
}

ToolOutcome import_from_url(ToolContext& ctx, const Json& arguments) {
  auto url = required_text(arguments, "url");
  if (!url) return fail(url.error());
  const std::string mode = optional_text(arguments, "mode").value_or("light");
  auto intake = tool_service<UrlIntakeTools>(ctx, "import_from_url");
  if (!intake) return fail(intake.error());
  return value_or_text((*intake)->import_from_url(*url, mode));
}

ToolOutcome list_url_imports(ToolContext& ctx, const Json&) {
  auto intake = tool_service<UrlIntakeTools>(ctx, "list_url_imports");
  if (!intake) return fail(intake.error());
  return value_or_text((*intake)->list_url_imports());
}

ToolOutcome cancel_url_import(ToolContext& ctx, const Json& arguments) {
  auto job = required_text(arguments, "jobId");
  if (!job) return fail(job.error());
  auto intake = tool_service<UrlIntakeTools>(ctx, "cancel_url_import");
  if (!intake) return fail(intake.error());
  return acknowledged_or_text((*intake)->cancel_url_import(*job), "cancelled");
}

constexpr ToolEntry kTools[] = {
    {"store_info", store_info},
    {"list_media", list_media},
    {"get_media", get_media},
    {"import_media", import_media},
    {"rename_media", rename_media},
    {"trash_media", trash_media},
    {"restore_media", restore_media},
    {"list_trashed", list_trashed},
    {"delete_media_forever", delete_media_forever},
    {"empty_trash", empty_trash},
    {"reveal_media", reveal_media},
    {"play_media", play_media},
    {"export_media", export_media},
    {"share_media", share_media},
    {"revoke_share", revoke_share},
    {"add_shared_link", add_shared_link},
    {"import_from_url", import_from_url},
    {"list_url_imports", list_url_imports},
    {"cancel_url_import", cancel_url_import},
};

}  // namespace

std::span<const ToolEntry> library_tools() { return kTools; }

}  // namespace quorvane::mcp
