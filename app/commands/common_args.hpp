#pragma once
// Argument records several command groups share. A record one command alone takes is declared
// beside its body.
#include <string>
#include <type_traits>

#include "runtime/strict_json.hpp"

namespace quorvane::commands {

// {id}: the item, note, tag or other row the command acts on.
struct IdArgs {
  std::string id;
};
inline const auto& record_reader(std::type_identity<IdArgs>) {
  static const auto reader = RecordReader<IdArgs>("IdArgs").field("id", &IdArgs::id);
  return reader;
}

// {mediaId}: the item whose records the command reads.
struct MediaIdArgs {
  std::string mediaId;
};
inline const auto& record_reader(std::type_identity<MediaIdArgs>) {
  static const auto reader = RecordReader<MediaIdArgs>("MediaIdArgs").field("mediaId", &MediaIdArgs::mediaId);
  return reader;
}

}  // namespace quorvane::commands
