#pragma once
// Argument records several command groups share. A record one command alone takes is declared
// beside its body.
#include <optional>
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

// {model}: a model id, used exactly as it arrives.
struct ModelArgs {
  std::string model;
};
inline const auto& record_reader(std::type_identity<ModelArgs>) {
  static const auto reader = RecordReader<ModelArgs>("ModelArgs").field("model", &ModelArgs::model);
  return reader;
}

// {model?}: a model id, or the selected model when absent, null or blank.
struct OptionalModelArgs {
  std::optional<std::string> model;
};
inline const auto& record_reader(std::type_identity<OptionalModelArgs>) {
  static const auto reader =
      RecordReader<OptionalModelArgs>("OptionalModelArgs").field("model", &OptionalModelArgs::model);
  return reader;
}

// {label, path}: a model file the user adds to a model list.
struct CustomFileArgs {
  std::string label;
  std::string path;
};
inline const auto& record_reader(std::type_identity<CustomFileArgs>) {
  static const auto reader = RecordReader<CustomFileArgs>("CustomFileArgs")
                                 .field("label", &CustomFileArgs::label)
                                 .field("path", &CustomFileArgs::path);
  return reader;
}

// {label, url}: a model the user adds by its download link.
struct CustomUrlArgs {
  std::string label;
  std::string url;
};
inline const auto& record_reader(std::type_identity<CustomUrlArgs>) {
  static const auto reader =
      RecordReader<CustomUrlArgs>("CustomUrlArgs").field("label", &CustomUrlArgs::label).field("url", &CustomUrlArgs::url);
  return reader;
}

}  // namespace quorvane::commands
