#pragma once
// The arguments of the calls the windowed shell answers itself (command_index.hpp's
// shell_commands), declared once: the shell reads them with these records and the page's types
// are written from them.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "runtime/strict_json.hpp"

namespace quorvane::ipc {

// "plugin:dialog|open": a file chooser; the answer is the chosen paths, or null when cancelled.
struct OpenDialogArgs {
  std::optional<std::string> title;
  std::optional<bool> multiple;
  std::optional<bool> directory;
  std::optional<std::string> defaultPath;
};
inline const auto& record_reader(std::type_identity<OpenDialogArgs>) {
  static const auto reader = RecordReader<OpenDialogArgs>("OpenDialogArgs")
                                 .field("title", &OpenDialogArgs::title)
                                 .field("multiple", &OpenDialogArgs::multiple)
                                 .field("directory", &OpenDialogArgs::directory)
                                 .field("defaultPath", &OpenDialogArgs::defaultPath);
  return reader;
}

// "plugin:window|set_size": the calling window's inner size in points.
struct SetWindowSizeArgs {
  double width = 0;
  double height = 0;
};
inline const auto& record_reader(std::type_identity<SetWindowSizeArgs>) {
  static const auto reader = RecordReader<SetWindowSizeArgs>("SetWindowSizeArgs")
                                 .field("width", &SetWindowSizeArgs::width)
                                 .field("height", &SetWindowSizeArgs::height);
  return reader;
}

// "plugin:window|follow_pointer": the point of the calling window that is held, in points from
// its top-left corner.
struct FollowPointerArgs {
  double grabX = 0;
  double grabY = 0;
};
inline const auto& record_reader(std::type_identity<FollowPointerArgs>) {
  static const auto reader = RecordReader<FollowPointerArgs>("FollowPointerArgs")
                                 .field("grabX", &FollowPointerArgs::grabX)
                                 .field("grabY", &FollowPointerArgs::grabY);
  return reader;
}

// "plugin:window|painted": the generation of the showing whose state the page has painted.
struct WindowPaintedArgs {
  std::uint64_t generation = 0;
};
inline const auto& record_reader(std::type_identity<WindowPaintedArgs>) {
  static const auto reader =
      RecordReader<WindowPaintedArgs>("WindowPaintedArgs").field("generation", &WindowPaintedArgs::generation);
  return reader;
}

}  // namespace quorvane::ipc
