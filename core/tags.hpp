#pragma once
// Tags: user labels with a colour from a fixed palette. Names are trimmed, 1 to 64 bytes, and
// unique among live tags without regard to ASCII case. The Shared and DevTools tags are kept by
// the system and cannot be deleted.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/core_error.hpp"
#include "core/store.hpp"

namespace quorvane::core {

inline constexpr std::array<std::string_view, 8> TAG_COLORS = {
    "#6e9ec4", "#c58a76", "#7fae8b", "#c0a05e", "#a58cc0", "#5fa5a5", "#c07f9c", "#8f9bb3"};
inline constexpr std::size_t kTagNameMaxBytes = 64;
inline constexpr std::string_view kSharedTagId = "system-shared";
inline constexpr std::string_view kDevtoolsTagId = "system-devtools";

struct Tag {
  std::string id;
  std::string name;
  std::string color;
  std::int64_t video_count = 0;  // live items linked to the tag
  std::string created_at;
  std::string updated_at;
};

// Keys id, name, color, videoCount, createdAt, updatedAt, in this order.
nlohmann::ordered_json tag_json(const Tag& tag);

// The trimmed name, or InvalidTag.
CoreResult<std::string> validate_tag_name(std::string_view name);
CoreStatus validate_tag_color(std::string_view color);
// Colour of a tag the system creates from a name of its own: the palette entry at the sum of
// the trimmed name's bytes modulo 8.
std::string_view tag_color_for_name(std::string_view name);

// On the write connection; exclude_id is empty when creating.
CoreStatus ensure_tag_name_free(sqlite::Database& write, std::string_view trimmed_name, std::string_view exclude_id);
// The row by id, deleted tags included; a missing row is a database error.
CoreResult<Tag> read_tag(sqlite::Database& db, std::string_view id);

// Live tags by name (ASCII case folded), then id. Read-only connection.
CoreResult<std::vector<Tag>> list_tags(Store& store);
CoreResult<Tag> create_tag(Store& store, std::string_view name, std::string_view color);
// The live tag with this name (ASCII case ignored), else a new one coloured by
// tag_color_for_name; the look-up and the insert under one hold of the write lock.
CoreResult<Tag> live_tag_named_or_created(Store& store, std::string_view name);
CoreResult<Tag> update_tag(Store& store, std::string_view id, std::string_view name, std::string_view color);
// An id that matches no live tag is not an error.
CoreStatus delete_tag(Store& store, std::string_view id);
// Links the live tag to every listed item, all or nothing. Media ids are not verified.
CoreStatus set_media_tag(Store& store, const std::vector<std::string>& media_ids, std::string_view tag_id);
CoreStatus remove_tag_from_media(Store& store, std::string_view media_id, std::string_view tag_id);
// Live tag ids per media id, each list ordered by tag name (ASCII case folded), then tag id.
CoreResult<std::map<std::string, std::vector<std::string>>> tag_ids_for_media(Store& store,
                                                                             const std::vector<std::string>& media_ids);

}  // namespace quorvane::core
