#pragma once
// The editor's side of the agent tools get_edits, render_edits, render_timeline and stitch_media:
// the commands' bodies, offered as managed state to the tool server, which reads `mediaId` by its
// own rules (copy tokens included), awaits these on a blocking thread and writes the replies in
// its own form. While no tool server is built, nothing looks the service up.
#include <functional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "editor/timeline_render.hpp"
#include "runtime/result.hpp"
#include "runtime/task_runtime.hpp"
#include "shell/shell.hpp"

namespace quorvane::editor {

struct EditorTools {
  using Reply = Result<nlohmann::ordered_json>;
  // The item's draft, or null.
  std::function<Reply(std::string_view media_id)> get_edits;
  // Each answers the new item once it is in the library.
  std::function<Reply(std::string_view media_id)> render_edits;
  std::function<Reply(std::string_view media_id)> render_timeline;
  // Takes the tool's whole argument object; see stitch_clips_argument.
  std::function<Reply(const nlohmann::json& arguments)> stitch_media;
};

// The bodies over the library and the running renders that are managed state of `app` when called.
EditorTools editor_tools(shell::Shell& app, TaskRuntime& runtime);

// The tool's `clips`: "missing arg: clips" when the arguments are not an object or lack it, "bad
// clips arg: {}" with the reader's text when it is not a list of clips. Clip ids are taken as written.
Result<std::vector<StitchClipArg>> stitch_clips_argument(const nlohmann::json& arguments);

}  // namespace quorvane::editor
