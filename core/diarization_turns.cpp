#include "core/diarization_turns.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/sql.hpp"

namespace quorvane::core {

namespace {

// An integer that fits a signed 64-bit value (a fraction or a larger number does not).
bool fits_i64(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return true;
  return value.is_number_unsigned() &&
         value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

std::unexpected<CoreError> invalid(std::string detail) {
  return core_fail(CoreError(CoreError::Kind::InvalidDiarization, std::move(detail)));
}

}  // namespace

std::string turns_json(const std::vector<Turn>& turns) {
  std::string out = "[";
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format(R"({{"start_ms":{},"end_ms":{},"speaker":{}}})", turns[i].start_ms, turns[i].end_ms,
                       turns[i].speaker);
  }
  out += ']';
  return out;
}

Result<std::vector<Turn>> parse_turns(std::string_view text) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
  if (!parsed.is_array()) return fail("invalid type: expected a sequence of turns");
  std::vector<Turn> turns;
  turns.reserve(parsed.size());
  const auto read_i64 = [](const nlohmann::json& value, std::string_view key) -> Result<std::int64_t> {
    if (!fits_i64(value)) return fail(fmt::format("invalid type for `{}`: expected i64", key));
    return value.get<std::int64_t>();
  };
  for (const auto& element : parsed) {
    const nlohmann::json *start = nullptr, *end = nullptr, *speaker = nullptr;
    if (element.is_object()) {
      for (const char* key : {"start_ms", "end_ms", "speaker"}) {
        if (!element.contains(key)) return fail(fmt::format("missing field `{}`", key));
      }
      start = &element["start_ms"];
      end = &element["end_ms"];
      speaker = &element["speaker"];
    } else if (element.is_array() && element.size() == 3) {
      start = &element[0];
      end = &element[1];
      speaker = &element[2];
    } else {
      return fail("invalid type: expected struct Turn");
    }
    auto s = read_i64(*start, "start_ms");
    if (!s) return fail(s.error());
    auto e = read_i64(*end, "end_ms");
    if (!e) return fail(e.error());
    auto who = read_i64(*speaker, "speaker");
    if (!who) return fail(who.error());
    if (*who < std::numeric_limits<std::int32_t>::min() || *who > std::numeric_limits<std::int32_t>::max()) {
      return fail("invalid value for `speaker`: expected i32");
    }
    turns.push_back(Turn{*s, *e, static_cast<std::int32_t>(*who)});
  }
  return turns;
}

CoreStatus save_diarization_turns(Store& store, std::string_view media_id, std::string_view text) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return invalid(fmt::format("not JSON: {}", error.what()));
  }
  if (!parsed.is_array()) return invalid("not a JSON array");
  if (parsed.empty()) return invalid("empty array — nothing to overlay");
  for (const auto& element : parsed) {
    if (!element.is_object()) return invalid("element is not an object");
    for (const char* key : {"start_ms", "end_ms", "speaker"}) {
      auto found = element.find(key);
      if (found == element.end() || !fits_i64(*found)) return invalid(fmt::format("turn {} missing or not an integer", key));
    }
  }
  return store.write().with([&](sqlite::Database& db) -> CoreStatus {
    auto done = sql::execute(db,
                             "INSERT INTO diarization_turns (media_id, turns_json, created_at, updated_at) VALUES (?1, "
                             "?2, datetime('now'), datetime('now')) ON CONFLICT(media_id) DO UPDATE SET turns_json = "
                             "excluded.turns_json, updated_at = excluded.updated_at",
                             media_id, text);
    if (!done) return core_fail(done.error());
    return {};
  });
}

}  // namespace quorvane::core
