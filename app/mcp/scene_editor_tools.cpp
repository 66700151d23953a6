// The scene frame tools and the editor's tools.
#include "mcp/scene_editor_tools.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "editor/editor_tools.hpp"
#include "mcp/tool_arguments.hpp"
#include "mcp/tool_bodies.hpp"
#include "runtime/text.hpp"
#include "scenes/scene_service.hpp"

namespace quorvane::mcp {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// "+640", " 640 " and "640" read as 640; anything else is no width.
std::optional<std::uint64_t> decimal_width(std::string_view text) {
  text = trim_ascii(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > kU32Max) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> width_argument(const Json& arguments) {
  const Json* member = argument_member(arguments, "width");
  if (member == nullptr) return std::nullopt;
  std::optional<std::uint64_t> width;
  if (member->is_string()) {
    const auto& text = member->get_ref<const std::string&>();
    if (text.size() == 6 && (equals_ascii_ci(text, "native") || equals_ascii_ci(text, "source"))) {
      width = 0;
    } else {
      width = decimal_width(text);
    }
  } else if (member->is_number_unsigned()) {
    width = std::min(member->get<std::uint64_t>(), kU32Max);
  } else if (member->is_number()) {
    const double value = std::max(member->get<double>(), 0.0);
    width = value >= static_cast<double>(kU32Max) ? kU32Max : static_cast<std::uint64_t>(std::trunc(value));
  }
  if (!width) return std::nullopt;
  if (*width == 0) return 0u;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*width, kMinCueWidth, kMaxCueWidth));
}

std::optional<double> number_member(const Json& object, std::string_view name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

std::optional<scenes::FrameRegion> region_argument(const Json& arguments) {
  const Json* member = argument_member(arguments, "region");
  if (member == nullptr || !member->is_object()) return std::nullopt;
  auto x = number_member(*member, "x");
  auto y = number_member(*member, "y");
  auto w = number_member(*member, "w");
  if (!w) w = number_member(*member, "width");
  auto h = number_member(*member, "h");
  if (!h) h = number_member(*member, "height");
  if (!x || !y || !w || !h) return std::nullopt;
  return scenes::FrameRegion{*x, *y, *w, *h};
}

}  // namespace

scenes::SceneFramesQuery scene_frames_arguments(const nlohmann::json& arguments) {
  scenes::SceneFramesQuery query;
  query.start_ms = millis_argument(arguments, "startMs");
  query.end_ms = millis_argument(arguments, "endMs");
  query.max_frames = optional_count(arguments, "maxFrames");
  if (query.max_frames == 0u) query.max_frames.reset();
  if (const Json* cues = argument_member(arguments, "timestampsMs"); cues != nullptr && cues->is_array()) {
    for (const auto& element : *cues) {
      if (auto ms = millis_value(element)) query.timestamps_ms.push_back(*ms);
    }
  }
  if (auto moment = copy_token_moment(arguments)) {
    if (std::find(query.timestamps_ms.begin(), query.timestamps_ms.end(), *moment) == query.timestamps_ms.end()) {
      query.timestamps_ms.push_back(*moment);
    }
  }
  query.width = width_argument(arguments);
  query.region = region_argument(arguments);
  return query;
}

namespace {

ToolOutcome detect_scenes(ToolContext& ctx, const Json& arguments) {
  auto id = media_id_argument(arguments);
  if (!id) return fail(id.error());
  auto scenes = tool_service<scenes::SceneTools>(ctx, "detect_scenes");
  if (!scenes) return fail(scenes.error());
  return value_or_text((*scenes)->detect_scenes(*id));
}

ToolOutcome get_scene_frames(ToolContext& ctx, const Json& arguments) {
  const auto query = scene_frames_arguments(arguments);
  auto id = media_id_argument(arguments);
  if (!id) return fail(id.error());
  auto scenes = tool_service<scenes::SceneTools>(ctx, "get_scene_frames");
  if (!scenes) return fail(scenes.error());
  auto frames = (*scenes)->scene_frames(*id, query);
  if (!frames) return fail(frames.error());
  Json out = Json::array();
  for (const auto& frame : *frames) {
    if (!is_valid_utf8(frame.frame_rel_path)) return fail("path contains invalid UTF-8 characters");
    out.push_back(Json{{"tMs", frame.t_ms}, {"path", frame.frame_rel_path}, {"reason", frame.reason}});
  }
  return out;
}

// The editor bodies answer records; the media id is read here, copy tokens included.
template <auto member>
ToolOutcome editor_item_tool(ToolContext& ctx, const Json& arguments, std::string_view tool) {
  auto id = media_id_argument(arguments);
  if (!id) return fail(id.error());
  auto editor = tool_service<editor::EditorTools>(ctx, tool);
  if (!editor) return fail(editor.error());
  return value_or_text(((**editor).*member)(*id));
}

ToolOutcome get_edits(ToolContext& ctx, const Json& arguments) {
  return editor_item_tool<&editor::EditorTools::get_edits>(ctx, arguments, "get_edits");
}

ToolOutcome render_edits(ToolContext& ctx, const Json& arguments) {
  return editor_item_tool<&editor::EditorTools::render_edits>(ctx, arguments, "render_edits");
}

ToolOutcome render_timeline(ToolContext& ctx, const Json& arguments) {
  return editor_item_tool<&editor::EditorTools::render_timeline>(ctx, arguments, "render_timeline");
}

ToolOutcome stitch_media(ToolContext& ctx, const Json& arguments) {
  if (argument_member(arguments, "clips") == nullptr) return fail("missing arg: clips");
  auto editor = tool_service<editor::EditorTools>(ctx, "stitch_media");
  if (!editor) return fail(editor.error());
  return value_or_text((*editor)->stitch_media(arguments));
}

constexpr ToolEntry kTools[] = {
    {"detect_scenes", detect_scenes}, {"get_scene_frames", get_scene_frames}, {"get_edits", get_edits},
    {"render_edits", render_edits},   {"render_timeline", render_timeline},   {"stitch_media", stitch_media},
};

}  // namespace

std::span<const ToolEntry> scene_editor_tools() { return kTools; }

}  // namespace quorvane::mcp
