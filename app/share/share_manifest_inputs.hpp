#pragma once
// Gathers what a published manifest says about one item from the library: transcript, notes,
// general notes, speaker colours, enrichment and the DevTools block. Only store errors fail.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/core_error.hpp"
#include "core/share_rows.hpp"
#include "core/store.hpp"
#include "share/share_manifest.hpp"

namespace quorvane::share {

// The item's "note" annotations, newest first, as {ISO created-at, text}; blank ones skipped.
core::CoreResult<std::vector<ManifestGeneralNote>> manifest_general_notes(core::Store& store, std::string_view media_id);

// Named speakers of the name map (key order, trimmed) with their voice colour, sorted by name.
core::CoreResult<std::vector<std::pair<std::string, std::string>>> manifest_speaker_colors(
    core::Store& store, const std::optional<std::string>& speaker_names_json);

// The newest summary, chapters and tasks annotations, each when usable.
struct ManifestEnrichment {
  std::optional<std::string> summary;
  std::optional<std::string> chapters;
  std::optional<std::string> tasks;
};
core::CoreResult<ManifestEnrichment> manifest_enrichment(core::Store& store, std::string_view media_id);

// The browser as a shared manifest names it: a window id carries no local path, so Chromium's
// "chromium (/home/u/profile)" is published as "chromium", and an id that is a program's path as
// the program's name. None when nothing is left.
std::optional<std::string> published_browser_id(std::string_view window_id);

// The JSON text of the devtools block and the log file's full path; none without a live capture
// or when the log file cannot be examined.
struct ManifestDevtools {
  std::string entry_json;
  std::filesystem::path log_path;
};
core::CoreResult<std::optional<ManifestDevtools>> manifest_devtools_entry(core::Store& store, std::string_view media_id,
                                                                          std::string_view sha256);

// Everything but the poster and the upload state, in the order the library is read.
struct GatheredManifest {
  ManifestInputs inputs;
  std::optional<ManifestDevtools> devtools;
};
core::CoreResult<GatheredManifest> gather_manifest_inputs(core::Store& store, std::string_view media_id,
                                                          const core::PublishRow& row);

}  // namespace quorvane::share
