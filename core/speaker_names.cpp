#include "core/speaker_names.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sql.hpp"
#include "core/transcripts.hpp"
#include "core/utf8_text.hpp"

namespace quorvane::core {

namespace {

constexpr std::string_view kNamedTranscripts =
    "SELECT id, speaker_names_json FROM transcripts WHERE deleted_at IS NULL AND speaker_names_json IS NOT NULL";

// The map when it is an object whose values are all texts (nlohmann's object keeps its keys in
// byte order, which is how a rewritten map is written).
std::optional<nlohmann::json> readable_names(const std::string& text) {
  auto names = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!names.is_object()) return std::nullopt;
  for (const auto& [key, value] : names.items()) {
    if (!value.is_string()) return std::nullopt;
  }
  return names;
}

}  // namespace

CoreResult<std::int64_t> rename_speaker_name_everywhere(Store& store, std::string_view from, std::string_view into) {
  const std::string old_name(trim_unicode_whitespace(from));
  const std::string new_name(trim_unicode_whitespace(into));
  if (old_name.empty() || new_name.empty() || old_name == new_name) return 0;
  return store.write().with([&](sqlite::Database& db) -> CoreResult<std::int64_t> {
    std::int64_t changed = 0;
    auto committed = sql::in_transaction(db, [&](sqlite::Database& tx) -> CoreStatus {
      std::vector<std::pair<std::string, std::string>> rows;
      auto read = sql::each_row(tx, kNamedTranscripts, [&](sqlite::Statement& row) {
        rows.emplace_back(row.get<std::string>(0), row.get<std::string>(1));
      });
      if (!read) return read;
      for (const auto& [id, text] : rows) {
        auto names = readable_names(text);
        if (!names) continue;
        bool renamed = false;
        for (auto& [key, value] : names->items()) {
          if (value.get_ref<const std::string&>() == old_name) {
            value = new_name;
            renamed = true;
          }
        }
        if (!renamed) continue;
        std::string written;
        try {
          written = names->dump();
        } catch (const nlohmann::json::exception&) {
          written = "{}";
        }
        auto updated = sql::execute(tx,
                                    "UPDATE transcripts SET speaker_names_json = ?2, updated_at = datetime('now'), "
                                    "device_id = ?3 WHERE id = ?1",
                                    id, written, store.device_id());
        if (!updated) return core_fail(updated.error());
        if (auto logged = enqueue_transcript_sync(tx, id); !logged) return logged;
        ++changed;
      }
      return {};
    });
    if (!committed) return core_fail(committed.error());
    return changed;
  });
}

CoreResult<std::int64_t> count_transcripts_naming_speaker(Store& store, std::string_view name) {
  const std::string wanted(trim_unicode_whitespace(name));
  if (wanted.empty()) return 0;
  return store.read().with([&](sqlite::Database& db) -> CoreResult<std::int64_t> {
    std::int64_t count = 0;
    auto read = sql::each_row(db, kNamedTranscripts, [&](sqlite::Statement& row) {
      auto names = readable_names(row.get<std::string>(1));
      if (!names) return;
      for (const auto& [key, value] : names->items()) {
        if (value.get_ref<const std::string&>() == wanted) {
          ++count;
          return;
        }
      }
    });
    if (!read) return core_fail(read.error());
    return count;
  });
}

}  // namespace quorvane::core
