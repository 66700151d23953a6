/*
 * Reads one library item out of the store and turns it into the inputs of its published manifest.
 * gather_manifest_inputs drives the other readers one after another; the first store error ends
 * the run and is passed on, while content that is missing, blank or unparsable just leaves its
 * part empty. Speaker colours are looked up from the transcript's name map, so the transcript has
 * to be read before them. The DevTools log's path travels beside its JSON block, not inside it, so
 * the local path stays out of the manifest text.
 */
#include "share/share_manifest_inputs.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/annotations.hpp"
#include "core/devtools_captures.hpp"
#include "core/recording_notes.hpp"
#include "core/transcripts.hpp"
#include "runtime/text.hpp"
#include "share/share_objects.hpp"
#include "share/share_settings.hpp"

namespace quorvane::share {

namespace fs = std::filesystem;

core::CoreResult<std::vector<ManifestGeneralNote>> manifest_general_notes(core::Store& store, std::string_view media_id) {
  auto notes = core::list_media_annotations(store, media_id, std::string("note"));
  if (!notes) return core::core_fail(notes.error());
  std::vector<ManifestGeneralNote> out;
  for (const auto& note : *notes) {
    std::string text = annotation_summary_text(note.content_json);
    // Trimming only decides whether the note counts as blank; a kept note goes out with its own
    // white space.
    if (trim_ascii(text).empty()) continue;
    out.push_back({iso_utc_from_sqlite(note.created_at), std::move(text)});
  }
  return out;
}

core::CoreResult<std::vector<std::pair<std::string, std::string>>> manifest_speaker_colors(
    core::Store& store, const std::optional<std::string>& speaker_names_json) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!speaker_names_json) return pairs;
  auto names = nlohmann::json::parse(*speaker_names_json, nullptr, false);
  // Without exceptions, a failed parse yields a discarded value. A damaged name map therefore
  // means no colours, not an error that would stop the share.
  if (names.is_discarded() || !names.is_object()) return pairs;
  // nlohmann::json walks object members in ascending key order.
  for (const auto& value : names) {
    if (!value.is_string()) continue;
    std::string name(trim_ascii(value.get_ref<const std::string&>()));
    if (name.empty()) continue;
    auto color = core::voice_color_for(store, name);
    if (!color) return core::core_fail(color.error());
    // The outer layer is the store's result, the inner one the colour itself: a name without a
    // voice colour is left out, and so is absent from the manifest's colours.
    if (*color) pairs.emplace_back(std::move(name), std::move(**color));
  }
  // The walk above follows the map's keys, not the names: {"0":"Zoe","1":"Ada"} arrives as Zoe,
  // Ada and leaves as Ada, Zoe. The stable sort keeps two speakers with the same name in key
  // order, so equal input gives equal output.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return pairs;
}

core::CoreResult<ManifestEnrichment> manifest_enrichment(core::Store& store, std::string_view media_id) {
  ManifestEnrichment out;
  // Each kind is paired with a pointer to its field in `out`, so one loop fills all three. A field
  // stays empty when nothing is listed for its kind or the newest entry is not usable.
  for (auto [kind, slot] : {std::pair{"summary", &out.summary}, {"chapters", &out.chapters}, {"tasks", &out.tasks}}) {
    auto listed = core::list_media_annotations(store, media_id, std::string(kind));
    if (!listed) return core::core_fail(listed.error());
    // Only the newest counts: an older annotation of the same kind is not consulted.
    if (!listed->empty() && usable_enrichment(listed->front().content_json)) *slot = listed->front().content_json;
  }
  return out;
}

// Cuts the id down in two steps whose order matters: the bracketed folder goes first, then
// everything up to the last slash. The other way round, "chromium (/home/u/profile)" would come
// out as "profile)". A plain program path such as "/usr/bin/firefox" passes the first step and
// becomes "firefox".
std::optional<std::string> published_browser_id(std::string_view id) {
  auto trim = [](std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
  };
  id = trim(id);
  // "name (/profile/folder)": the folder is this machine's.
  if (id.ends_with(')')) {
    // Nothing but a bracketed part: there is no name in front of it to publish.
    if (id.starts_with('(')) return std::nullopt;
    // The first " (" is the cut, so a folder that itself holds brackets, as in "chromium
    // (/home/u/a (b))", is dropped whole.
    if (const auto open = id.find(" ("); open != std::string_view::npos) id = trim(id.substr(0, open));
  }
  if (const auto slash = id.find_last_of("/\\"); slash != std::string_view::npos) id = id.substr(slash + 1);
  id = trim(id);
  // Reached for a blank id and for one that ends in a slash, where nothing follows the separator.
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

core::CoreResult<std::optional<ManifestDevtools>> manifest_devtools_entry(core::Store& store, std::string_view media_id,
                                                                          std::string_view sha256) {
  auto capture = core::get_devtools_capture(store, media_id);
  if (!capture) return core::core_fail(capture.error());
  if (!*capture) return std::optional<ManifestDevtools>{};
  fs::path log_path = store.media_root() / (*capture)->rel_path;
  struct stat info {};
  // A log file that has gone missing drops the block but does not fail the share. The size
  // published below is the one found here.
  if (::stat(log_path.c_str(), &info) != 0) return std::optional<ManifestDevtools>{};
  nlohmann::json counts = nullptr;
  if ((*capture)->counts_json) {
    counts = nlohmann::json::parse(*(*capture)->counts_json, nullptr, false);
    // A discarded value must not go into the entry; null is what the manifest carries for counts
    // that do not parse.
    if (counts.is_discarded()) counts = nullptr;
  }
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  };
  nlohmann::json entry = {
      {"browserBundleId", optional_text((*capture)->browser_bundle_id ? published_browser_id(*(*capture)->browser_bundle_id)
                                                                       : std::nullopt)},
      {"counts", std::move(counts)},
      {"format", "jsonl"},
      {"key", devtools_object_key(sha256)},
      {"sizeBytes", static_cast<std::int64_t>(info.st_size)},
      {"windowTitle", optional_text((*capture)->window_title)},
  };
  // The replace handler turns invalid UTF-8, for instance in a window title, into the replacement
  // character. With the default handler dump would throw.
  return std::optional<ManifestDevtools>(
      ManifestDevtools{entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), std::move(log_path)});
}

core::CoreResult<GatheredManifest> gather_manifest_inputs(core::Store& store, std::string_view media_id,
                                                          const core::PublishRow& row) {
  GatheredManifest out;
  ManifestInputs& in = out.inputs;
  in.sha256 = row.sha256;
  in.duration_ms = row.duration_ms;
  // Several rows may share these bytes, and so their objects: the manifest says what holds for all.
  auto expiry = core::shared_bytes_expiry(store, row.sha256, row.share_expires_at);
  if (!expiry) return core::core_fail(expiry.error());
  in.expires_at = std::move(*expiry);

  auto transcript = core::transcript_for_media(store, media_id);
  if (!transcript) return core::core_fail(transcript.error());
  // Without a transcript the three fields stay none, and manifest_speaker_colors further down then
  // returns an empty list.
  if (*transcript) {
    in.transcript_text = (*transcript)->text;
    in.segments_json = (*transcript)->segments_json;
    in.speaker_names_json = (*transcript)->speaker_names_json;
  }
  auto shared_at = core::sqlite_now_iso(store);
  if (!shared_at) return core::core_fail(shared_at.error());
  in.shared_at = std::move(*shared_at);
  auto sharer = read_share_setting(store, "share_sharer_name");
  if (!sharer) return core::core_fail(sharer.error());
  in.sharer_name = sharer->value_or("");
  in.title = manifest_title(row.title, row.rel_path);

  auto notes = core::notes_for_media(store, media_id);
  if (!notes) return core::core_fail(notes.error());
  for (const auto& note : *notes) in.notes.push_back({note.offset_ms, note.text});
  auto general = manifest_general_notes(store, media_id);
  if (!general) return core::core_fail(general.error());
  in.general_notes = std::move(*general);
  auto colors = manifest_speaker_colors(store, in.speaker_names_json);
  if (!colors) return core::core_fail(colors.error());
  in.speaker_colors = std::move(*colors);
  auto enrichment = manifest_enrichment(store, media_id);
  if (!enrichment) return core::core_fail(enrichment.error());
  in.summary_content = std::move(enrichment->summary);
  in.chapters_content = std::move(enrichment->chapters);
  in.tasks_content = std::move(enrichment->tasks);
  auto devtools = manifest_devtools_entry(store, media_id, row.sha256);
  if (!devtools) return core::core_fail(devtools.error());
  out.devtools = std::move(*devtools);
  return out;
}

}  // namespace quorvane::share
