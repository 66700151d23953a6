#include "core/voice_profiles.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/sql.hpp"
#include "core/utf8_text.hpp"
#include "core/uuid.hpp"

namespace quorvane::core {

namespace {

static_assert(std::endian::native == std::endian::little, "voiceprints are stored little-endian");

std::unexpected<CoreError> invalid(std::string detail) {
  return core_fail(CoreError(CoreError::Kind::InvalidVoiceProfile, std::move(detail)));
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// Moves the rows of `from` to `into` and keeps the newest eight of `into`; inside the caller's
// transaction.
CoreStatus rename_exemplars(sqlite::Database& tx, std::string_view from, std::string_view into) {
  if (auto moved = sql::execute(tx, "UPDATE voice_profiles SET name = ?2 WHERE name = ?1", from, into); !moved) {
    return core_fail(moved.error());
  }
  auto pruned = sql::execute(tx,
                             "DELETE FROM voice_profiles WHERE name = ?1 AND rowid NOT IN ( SELECT rowid FROM "
                             "voice_profiles WHERE name = ?1 ORDER BY created_at DESC, rowid DESC LIMIT ?2 )",
                             into, kExemplarCap);
  if (!pruned) return core_fail(pruned.error());
  return {};
}

}  // namespace

std::vector<std::uint8_t> encode_voiceprint(const std::vector<float>& voiceprint) {
  std::vector<std::uint8_t> blob(voiceprint.size() * sizeof(float));
  if (!blob.empty()) std::memcpy(blob.data(), voiceprint.data(), blob.size());
  return blob;
}

std::vector<float> decode_voiceprint(const std::vector<std::uint8_t>& blob) {
  std::vector<float> voiceprint(blob.size() / sizeof(float));
  if (!voiceprint.empty()) std::memcpy(voiceprint.data(), blob.data(), voiceprint.size() * sizeof(float));
  return voiceprint;
}

CoreResult<std::vector<VoiceExemplar>> load_voice_profiles(Store& store) {
  return store.write().with([&](sqlite::Database& db) -> CoreResult<std::vector<VoiceExemplar>> {
    std::vector<VoiceExemplar> exemplars;
    auto walked = sql::each_row(db, "SELECT name, embedding FROM voice_profiles ORDER BY name, rowid",
                                [&](sqlite::Statement& row) {
                                  exemplars.push_back(VoiceExemplar{row.get<std::string>(0),
                                                                    decode_voiceprint(row.get<sqlite::Blob>(1))});
                                });
    if (!walked) return core_fail(walked.error());
    return exemplars;
  });
}

CoreStatus insert_voice_exemplar(Store& store, std::string_view name, const std::vector<float>& voiceprint,
                                 std::string_view source_media_id) {
  const std::string clean = trimmed(name);
  if (clean.empty()) return invalid("name is empty");
  if (voiceprint.size() != kVoiceprintLength) {
    return invalid(fmt::format("embedding must be {} floats, got {}", kVoiceprintLength, voiceprint.size()));
  }
  return store.write().with([&](sqlite::Database& db) -> CoreStatus {
    return sql::in_transaction(db, [&](sqlite::Database& tx) -> CoreStatus {
      auto inserted = sql::execute(tx,
                                   "INSERT INTO voice_profiles (id, name, embedding, source_media_id, created_at) "
                                   "VALUES (?1, ?2, ?3, ?4, datetime('now'))",
                                   new_uuid_v4(), clean, encode_voiceprint(voiceprint), source_media_id);
      if (!inserted) return core_fail(inserted.error());
      return rename_exemplars(tx, clean, clean);
    });
  });
}

CoreResult<std::vector<VoiceProfileSummary>> list_voice_profiles(Store& store) {
  return store.write().with([&](sqlite::Database& db) -> CoreResult<std::vector<VoiceProfileSummary>> {
    std::vector<VoiceProfileSummary> profiles;
    auto walked = sql::each_row(
        db, "SELECT name, COUNT(*), MAX(created_at), MAX(color) FROM voice_profiles GROUP BY name ORDER BY name",
        [&](sqlite::Statement& row) {
          profiles.push_back(VoiceProfileSummary{row.get<std::string>(0), row.get<std::int64_t>(1),
                                                 row.get<std::string>(2), row.get<std::optional<std::string>>(3)});
        });
    if (!walked) return core_fail(walked.error());
    return profiles;
  });
}

CoreStatus rename_voice_profile(Store& store, std::string_view from, std::string_view into) {
  const std::string old_name = trimmed(from);
  const std::string new_name = trimmed(into);
  if (new_name.empty()) return invalid("name is empty");
  if (old_name == new_name) return {};
  return store.write().with([&](sqlite::Database& db) -> CoreStatus {
    return sql::in_transaction(db, [&](sqlite::Database& tx) -> CoreStatus {
      auto taken = sql::first_value<std::int64_t>(tx, "SELECT EXISTS(SELECT 1 FROM voice_profiles WHERE name = ?1)",
                                                  new_name);
      if (!taken) return core_fail(taken.error());
      if (taken->value_or(0) != 0) return invalid("name already exists");
      return rename_exemplars(tx, old_name, new_name);
    });
  });
}

CoreStatus merge_voice_profiles(Store& store, std::string_view from, std::string_view into) {
  const std::string source = trimmed(from);
  const std::string target = trimmed(into);
  if (source.empty() || target.empty()) return invalid("name is empty");
  if (source == target) return invalid("cannot merge a profile into itself");
  return store.write().with([&](sqlite::Database& db) -> CoreStatus {
    return sql::in_transaction(db, [&](sqlite::Database& tx) { return rename_exemplars(tx, source, target); });
  });
}

CoreStatus set_voice_color(Store& store, std::string_view name, const std::optional<std::string>& color) {
  if (color && std::find(kVoiceColors.begin(), kVoiceColors.end(), *color) == kVoiceColors.end()) {
    return invalid(fmt::format("unknown voice color: {}", *color));
  }
  const std::string clean = trimmed(name);
  return store.write().with([&](sqlite::Database& db) -> CoreStatus {
    if (auto set = sql::execute(db, "UPDATE voice_profiles SET color = ?2 WHERE name = ?1", clean, color); !set) {
      return core_fail(set.error());
    }
    std::vector<std::string> named;
    auto walked = sql::each_row(
        db,
        "SELECT t.media_id, t.speaker_names_json FROM transcripts t JOIN media_items m ON m.id = t.media_id WHERE "
        "t.deleted_at IS NULL AND t.speaker_names_json IS NOT NULL AND m.deleted_at IS NULL AND m.r2_state = 'synced'",
        [&](sqlite::Statement& row) {
          auto names = nlohmann::json::parse(row.get<std::string>(1), nullptr, /*allow_exceptions=*/false);
          if (!names.is_object()) return;
          for (const auto& [key, value] : names.items()) {
            if (value.is_string() && trim_unicode_whitespace(value.get_ref<const std::string&>()) == clean) {
              named.push_back(row.get<std::string>(0));
              return;
            }
          }
        });
    if (!walked) return core_fail(walked.error());
    for (const auto& media_id : named) {
      if (auto bumped = sql::execute(db, "UPDATE media_items SET updated_at = datetime('now') WHERE id = ?1", media_id);
          !bumped) {
        return core_fail(bumped.error());
      }
    }
    return {};
  });
}

CoreStatus delete_voice_profile(Store& store, std::string_view name) {
  const std::string clean = trimmed(name);
  return store.write().with([&](sqlite::Database& db) -> CoreStatus {
    if (auto deleted = sql::execute(db, "DELETE FROM voice_profiles WHERE name = ?1", clean); !deleted) {
      return core_fail(deleted.error());
    }
    return {};
  });
}

}  // namespace quorvane::core
