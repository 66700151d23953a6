#include "library/item_lifecycle.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "core/library_listing.hpp"
#include "core/library_path.hpp"
#include "core/media_lifecycle.hpp"
#include "core/unicode_case.hpp"
#include "library/downloads_folder.hpp"
#include "shell/library_events.hpp"
#include "library/library_files.hpp"
#include "shell/main_window.hpp"
#include "runtime/text.hpp"

namespace quorvane::library {

namespace fs = std::filesystem;

namespace {

// Removes a library entry (a file, or a folder with its contents) named relative to the library
// folder; failures and paths leading outside are ignored.
void remove_library_entry(const fs::path& media_root, std::string_view rel_path) {
  auto path = core::library_file_path(media_root, rel_path);
  if (!path) return;
  std::error_code ignored;
  fs::remove_all(*path, ignored);
}

bool exists_at(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

Status trash_media(shell::Shell& app, core::Store& store, std::string_view id) {
  if (auto trashed = core::trash_media_item(store, id); !trashed) return fail(trashed.error().text());
  shell::emit_library_changed(app, "trash");
  return {};
}

Status restore_media(shell::Shell& app, core::Store& store, std::string_view id) {
  if (auto restored = core::restore_media_item(store, id); !restored) return fail(restored.error().text());
  shell::emit_library_changed(app, "restore");
  return {};
}

core::CoreStatus unshare_before_delete(core::Store& store, std::string_view id, const SharingService* sharing) {
  if (sharing && sharing->take_down_share) {
    if (auto taken_down = sharing->take_down_share(store, id); !taken_down) return taken_down;
  }
  auto files = core::delete_media_rows(store, id);
  if (!files) return core::core_fail(files.error());
  const fs::path& root = store.media_root();
  if (!files->rel_path.empty()) remove_library_entry(root, files->rel_path);
  if (!files->content_still_used && !files->sha256.empty()) {
    if (files->thumb_path) remove_library_entry(root, *files->thumb_path);
    remove_library_entry(root, fmt::format("waveforms/{}.json", files->sha256));
    remove_library_entry(root, fmt::format("filmstrips/{}", files->sha256));
    remove_library_entry(root, fmt::format("frames/{}", files->sha256));
  }
  for (const auto& log : files->orphaned_devtools_logs) remove_library_entry(root, log);
  return {};
}

Status delete_media_and_notify(shell::Shell& app, core::Store& store, std::string_view id) {
  auto sharing = app.state().get<SharingService>();
  if (auto deleted = unshare_before_delete(store, id, sharing.get()); !deleted) return fail(deleted.error().text());
  shell::emit_library_changed(app, "delete");
  return {};
}

nlohmann::ordered_json empty_trash_report_json(const EmptyTrashReport& report) {
  nlohmann::ordered_json failed = nlohmann::ordered_json::array();
  for (const auto& failure : report.failed) {
    nlohmann::ordered_json entry;
    entry["id"] = failure.id;
    entry["error"] = failure.error;
    failed.push_back(std::move(entry));
  }
  nlohmann::ordered_json out;
  out["deleted"] = report.deleted;
  out["failed"] = std::move(failed);
  return out;
}

Result<EmptyTrashReport> purge_trash(shell::Shell& app, core::Store& store) {
  auto trashed = core::list_trashed_media(store);
  if (!trashed) return fail(trashed.error().text());
  auto sharing = app.state().get<SharingService>();
  EmptyTrashReport report;
  for (const auto& item : *trashed) {
    if (auto deleted = unshare_before_delete(store, item.id, sharing.get()); !deleted) {
      report.failed.push_back({item.id, deleted.error().text()});
    } else {
      ++report.deleted;
    }
  }
  shell::emit_library_changed(app, "delete");
  return report;
}

Result<fs::path> local_media_path(core::Store& store, std::string_view id) {
  auto item = core::get_media_item(store, id);
  if (!item) return fail(item.error().text());
  if (!*item) return fail(core::CoreError::not_found(fmt::format("media item {} not found", id)).text());
  const auto& media = **item;
  if (media.rel_path.empty()) return fail("Remote shared item \u2014 use \"Keep a local copy\" first");
  auto path = core::library_file_path(store.media_root(), media.rel_path);
  if (!path) return fail(path.error());
  if (!exists_at(*path)) {
    return fail(fmt::format("\"{}\" is missing from the library folder \u2014 was it moved or deleted in the file manager?",
                            media.title.value_or(media.rel_path)));
  }
  return *path;
}

Result<std::string> export_media(core::Store& store, std::string_view id) {
  auto source = local_media_path(store, id);
  if (!source) return fail(source.error());
  auto downloads = downloads_dir();
  if (!downloads) return fail("no Downloads folder: " + downloads.error());
  if (auto made = ensure_dir(*downloads); !made) return fail("no Downloads folder: " + made.error());

  const std::string file_name = source->filename().string();
  auto parts = core::split_file_name(file_name);
  auto dot = file_name.rfind('.');
  bool has_ext = dot != std::string::npos && dot != 0;
  std::string stem = is_valid_utf8(parts.stem) ? parts.stem : "Untitled";
  fs::path destination = *downloads / file_name;
  for (std::uint64_t n = 2; exists_at(destination); ++n) {
    destination = *downloads / (has_ext ? fmt::format("{} ({}).{}", stem, n, parts.extension)
                                        : fmt::format("{} ({})", stem, n));
  }
  // A copy that fails midway leaves nothing in Downloads.
  if (auto copied = copy_to_new_file(*source, destination); !copied) return fail("export copy failed: " + copied.error());
  return destination.string();
}

Status reveal_media(core::Store& store, std::string_view id, const RevealPrograms& programs) {
  auto path = local_media_path(store, id);
  if (!path) return fail(path.error());
  return reveal_in_file_manager(*path, programs);
}

Status reveal_media(core::Store& store, std::string_view id) { return reveal_media(store, id, default_reveal_programs()); }

void open_clip(shell::Shell& app, std::string_view id, std::optional<std::uint64_t> at_ms) {
  shell::show_main_window(app);
  nlohmann::json payload;
  payload["mediaId"] = std::string(id);
  payload["atMs"] = at_ms ? nlohmann::json(*at_ms) : nlohmann::json(nullptr);
  (void)app.emit_all("open-clip", payload);
}

void play_media(shell::Shell& app, std::string_view id, std::optional<std::uint64_t> at_ms) {
  open_clip(app, id, at_ms);
}

}  // namespace quorvane::library
