#include "core/edit_drafts.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/sql.hpp"
#include "runtime/text.hpp"

namespace quorvane::core {

namespace {

CoreError invalid_edit(std::string detail) { return {CoreError::Kind::InvalidEdit, std::move(detail)}; }

nlohmann::ordered_json double_json(double value) {
  // nlohmann writes NaN and infinities as null already; be explicit about it.
  if (!std::isfinite(value)) return nullptr;
  return value;
}

nlohmann::ordered_json doubles_json(const std::vector<double>& values) {
  auto out = nlohmann::ordered_json::array();
  for (double value : values) out.push_back(double_json(value));
  return out;
}

nlohmann::ordered_json trim_json(const EditTrim& trim) {
  nlohmann::ordered_json out;
  out["l"] = double_json(trim.l);
  out["r"] = double_json(trim.r);
  return out;
}

// cuts, deleted, removedLines, trim: the four keys a draft and a tray clip share.
void put_edits(nlohmann::ordered_json& out, const std::vector<double>& cuts, const std::vector<std::string>& deleted,
               const std::vector<std::uint32_t>& removed_lines, const EditTrim& trim) {
  out["cuts"] = doubles_json(cuts);
  out["deleted"] = deleted;
  out["removedLines"] = removed_lines;
  out["trim"] = trim_json(trim);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool well_formed_key(std::string_view key) {
  return key.size() == 5 && is_digit(key[0]) && key[1] == '.' && is_digit(key[2]) && is_digit(key[3]) &&
         is_digit(key[4]);
}

bool in_unit_range(double value) { return std::isfinite(value) && value >= 0 && value <= 1; }

}  // namespace

nlohmann::ordered_json edit_set_json(const EditSet& draft) {
  nlohmann::ordered_json out;
  out["v"] = draft.v;
  put_edits(out, draft.cuts, draft.deleted, draft.removed_lines, draft.trim);
  auto clips = nlohmann::ordered_json::array();
  for (const auto& clip : draft.clips) {
    nlohmann::ordered_json entry;
    entry["id"] = clip.id;
    entry["title"] = clip.title;
    entry["durationMs"] = double_json(clip.duration_ms);
    nlohmann::ordered_json edits;
    put_edits(edits, clip.edits.cuts, clip.edits.deleted, clip.edits.removed_lines, clip.edits.trim);
    entry["edits"] = std::move(edits);
    clips.push_back(std::move(entry));
  }
  out["clips"] = std::move(clips);
  return out;
}

CoreResult<std::string> serialize_edit_set(const EditSet& draft) {
  try {
    return edit_set_json(draft).dump();
  } catch (const nlohmann::json::exception& error) {
    return core_fail(invalid_edit(fmt::format("edit draft serialization failed: {}", error.what())));
  }
}

std::string segment_key(double start) {
  // The exact decimal value to 20 places, then half up on the fourth decimal.
  const std::string exact = fmt::format("{:.20f}", std::fabs(start));
  const auto point = exact.find('.');
  std::string digits = exact.substr(0, point) + exact.substr(point + 1, 3);
  if (exact[point + 4] >= '5') {
    std::size_t i = digits.size();
    while (i > 0) {
      --i;
      if (digits[i] == '9') {
        digits[i] = '0';
        if (i == 0) digits.insert(digits.begin(), '1');
      } else {
        ++digits[i];
        break;
      }
    }
  }
  const bool negative = start < 0;  // -0.0 is not below zero
  return fmt::format("{}{}.{}", negative ? "-" : "", digits.substr(0, digits.size() - 3),
                     digits.substr(digits.size() - 3));
}

std::string legacy_segment_key(double start) {
  // As the page computed it: Math.round(Math.abs(start) * 1000 + 1e-9) / 1000, then toFixed(3).
  // Math.round takes the nearest whole number, halves up; toFixed(3) of that thousandth writes
  // exactly its three decimals.
  const double scaled = std::fabs(start) * 1000.0 + 1e-9;
  double whole = std::floor(scaled);
  if (scaled - whole >= 0.5) whole += 1;
  const auto thousandths = static_cast<std::uint64_t>(whole);
  const bool negative = start < 0 && thousandths != 0;
  return fmt::format("{}{}.{:03}", negative ? "-" : "", thousandths / 1000, thousandths % 1000);
}

std::vector<EditSection> edit_sections(const std::vector<double>& cuts, const std::vector<std::string>& deleted,
                                       const EditTrim& trim) {
  std::vector<double> bounds{trim.l};
  std::vector<double> inner;
  for (double cut : cuts) {
    if (trim.l + kCutEdgeMargin < cut && cut < trim.r - kCutEdgeMargin) inner.push_back(cut);
  }
  std::ranges::stable_sort(inner, [](double a, double b) { return std::strong_order(a, b) < 0; });
  bounds.insert(bounds.end(), inner.begin(), inner.end());
  bounds.push_back(trim.r);

  const auto listed = [&](const std::string& key) { return std::ranges::find(deleted, key) != deleted.end(); };
  std::vector<EditSection> sections;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    EditSection section{.start = bounds[i], .end = bounds[i + 1], .key = segment_key(bounds[i]), .deleted_by = {}};
    if (listed(section.key)) section.deleted_by.push_back(section.key);
    sections.push_back(std::move(section));
  }
  // A key an older page wrote names the section it was computed from, unless it is exactly
  // the key of another section: then it is that section's, as the current page writes it.
  const auto owned = [&](const std::string& key) {
    return std::ranges::any_of(sections, [&](const EditSection& s) { return s.key == key; });
  };
  for (auto& section : sections) {
    auto old = legacy_segment_key(section.start);
    if (old != section.key && listed(old) && !owned(old)) section.deleted_by.push_back(std::move(old));
  }
  return sections;
}

void dedupe_cut_points(std::vector<double>& cuts) {
  if (cuts.size() < 2) return;
  std::ranges::stable_sort(cuts, [](double a, double b) { return std::strong_order(a, b) < 0; });
  std::vector<double> kept{cuts.front()};
  for (std::size_t i = 1; i < cuts.size(); ++i) {
    if (std::fabs(cuts[i] - kept.back()) >= kCutDedupeDistance) kept.push_back(cuts[i]);
  }
  cuts = std::move(kept);
}

CoreStatus validate_edit_set(std::string_view label, const std::vector<double>& cuts,
                             const std::vector<std::string>& deleted, const EditTrim& trim) {
  if (!in_unit_range(trim.l) || !in_unit_range(trim.r) || !(trim.l < trim.r)) {
    return core_fail(invalid_edit(fmt::format("{}: trim out of range: l={} r={} (need 0 <= l < r <= 1)", label,
                                              plain_decimal(trim.l), plain_decimal(trim.r))));
  }
  for (double cut : cuts) {
    if (!in_unit_range(cut)) {
      return core_fail(invalid_edit(fmt::format("{}: cut out of range: {}", label, plain_decimal(cut))));
    }
  }
  for (const auto& key : deleted) {
    if (!well_formed_key(key)) {
      return core_fail(invalid_edit(fmt::format("{}: malformed deleted-segment key: {}", label, key)));
    }
  }
  return {};
}

CoreResult<std::optional<EditSet>> load_edit_set(Store& store, std::string_view media_id) {
  auto text = store.read().with([&](sqlite::Database& db) {
    return sql::first_value<std::string>(
        db, "SELECT edits_json FROM media_edits WHERE media_id = ?1 AND deleted_at IS NULL", media_id);
  });
  if (!text) return core_fail(text.error());
  if (!*text) return std::optional<EditSet>{};
  auto draft = read_strict<EditSet>(**text);
  if (!draft) {
    return core_fail(invalid_edit(fmt::format("stored edit draft for {} unreadable: {}", media_id, draft.error())));
  }
  return std::optional<EditSet>(std::move(*draft));
}

CoreResult<EditSet> save_edit_set(Store& store, std::string_view media_id, EditSet draft) {
  dedupe_cut_points(draft.cuts);
  for (auto& clip : draft.clips) dedupe_cut_points(clip.edits.cuts);
  if (draft.v != 1) return core_fail(invalid_edit(fmt::format("unsupported edit-set version {}", draft.v)));
  if (auto valid = validate_edit_set("draft", draft.cuts, draft.deleted, draft.trim); !valid) {
    return core_fail(valid.error());
  }
  for (const auto& clip : draft.clips) {
    if (auto valid = validate_edit_set(clip.id, clip.edits.cuts, clip.edits.deleted, clip.edits.trim); !valid) {
      return core_fail(valid.error());
    }
  }
  auto text = serialize_edit_set(draft);
  if (!text) return core_fail(text.error());
  auto written = store.write().with([&](sqlite::Database& db) {
    return sql::execute(db,
                        "INSERT INTO media_edits (media_id, edits_json, created_at, updated_at, device_id)\n"
                        "             VALUES (?1, ?2, datetime('now'), datetime('now'), ?3)\n"
                        "             ON CONFLICT(media_id) DO UPDATE SET\n"
                        "               edits_json = excluded.edits_json,\n"
                        "               updated_at = excluded.updated_at,\n"
                        "               device_id  = excluded.device_id,\n"
                        "               deleted_at = NULL",
                        media_id, *text, store.device_id());
  });
  if (!written) return core_fail(written.error());
  return draft;
}

}  // namespace quorvane::core
