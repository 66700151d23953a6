// The recorder's tools: capture_status to capture_cancel, and add_recording_note. They act on the
// app's one recorder, through recording control and the capture engine.
#include <chrono>
#include <cstdint>

#include "capture/capture_commands.hpp"
#include "commands/json_forms/status_forms.hpp"
#include "mcp/tool_arguments.hpp"
#include "mcp/tool_bodies.hpp"
#include "recording/recording_tools.hpp"
#include "runtime/strict_json.hpp"

namespace quorvane::mcp {

namespace {

// An extension that has not polled within this long may not be sending telemetry.
constexpr std::uint64_t kExtensionQuietMs = 45'000;

std::uint64_t now_epoch_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

ToolOutcome capture_status(ToolContext& ctx, const Json&) {
  auto recording = tool_service<recording::RecordingTools>(ctx, "capture_status");
  if (!recording) return fail(recording.error());
  return value_or_text((*recording)->capture_status());
}

template <class Listing>
ToolOutcome source_listing(ToolContext& ctx, std::string_view tool, Listing listing) {
  auto sources = tool_service<capture::CaptureSources>(ctx, tool);
  if (!sources) return fail(sources.error());
  return value_or_text(listing(**sources));
}

ToolOutcome list_displays(ToolContext& ctx, const Json& arguments) {
  const bool thumbnails = optional_bool(arguments, "withThumbnails").value_or(false);
  return source_listing(ctx, "list_displays", [&](const capture::CaptureSources& s) { return s.list_displays(thumbnails); });
}

ToolOutcome list_windows(ToolContext& ctx, const Json&) {
  return source_listing(ctx, "list_windows", [](const capture::CaptureSources& s) { return s.list_windows(); });
}

ToolOutcome list_cameras(ToolContext& ctx, const Json&) {
  return source_listing(ctx, "list_cameras", [](const capture::CaptureSources& s) { return s.list_cameras(); });
}

// Absent or null: no region; anything else must read as {x, y, width, height}.
Result<std::optional<recording::NormRegion>> region_argument(const Json& arguments) {
  const Json* member = argument_member(arguments, "region");
  if (member == nullptr || member->is_null()) return std::optional<recording::NormRegion>{};
  auto region = read_value<json_forms::NormRegion>(*member);
  if (!region) return fail(fmt::format("bad region: {}", region.error()));
  return std::optional<recording::NormRegion>(recording::NormRegion{region->x, region->y, region->width, region->height});
}

Result<recording::StartArgs> start_arguments(const Json& arguments) {
  recording::StartArgs args;
  args.mic = optional_bool(arguments, "mic");
  args.systemAudio = optional_bool(arguments, "systemAudio");
  args.mode = optional_text(arguments, "mode");
  auto display = u32_argument(arguments, "displayId");
  if (!display) return fail(display.error());
  args.displayId = *display;
  auto window = u32_argument(arguments, "windowId");
  if (!window) return fail(window.error());
  args.windowId = *window;
  args.cameraId = optional_text(arguments, "cameraId");
  auto region = region_argument(arguments);
  if (!region) return fail(region.error());
  args.region = *region;
  args.captureDevtools = optional_bool(arguments, "captureDevtools");
  return args;
}

ToolOutcome capture_start(ToolContext& ctx, const Json& arguments) {
  auto options = start_arguments(arguments);
  if (!options) return fail(options.error());
  auto recording = tool_service<recording::RecordingTools>(ctx, "capture_start");
  if (!recording) return fail(recording.error());
  if (auto started = (*recording)->capture_start(*options); !started) return fail(started.error());
  Json reply = acknowledged("recording");
  // The screen-sharing dialog may have shared another screen than the one asked for: the agent
  // is told which one is recorded.
  if ((*recording)->capture_status) {
    if (auto status = (*recording)->capture_status(); status && status->contains("target")) {
      const auto& target = (*status)["target"];
      if (target.is_object() && target.value("mode", "") == "display" && target.contains("displayId") &&
          target["displayId"].is_number_integer() && target["displayId"].get<std::int64_t>() >= 0) {
        reply["displayId"] = target["displayId"].get<std::uint32_t>();
      }
    }
  }
  if (options->captureDevtools.value_or(false)) {
    const std::uint64_t polled = (*recording)->last_extension_poll_ms ? (*recording)->last_extension_poll_ms() : 0;
    const std::uint64_t now = now_epoch_ms();
    const std::uint64_t quiet = now > polled ? now - polled : 0;
    if (polled == 0 || quiet > kExtensionQuietMs) {
      reply["devtoolsWarning"] = "extension has not polled recently — telemetry may not arrive";
    }
  }
  return reply;
}

// Stops and finishes before answering, so the agent gets the item; the events are those of any
// stop.
ToolOutcome capture_stop(ToolContext& ctx, const Json&) {
  auto recording = tool_service<recording::RecordingTools>(ctx, "capture_stop");
  if (!recording) return fail(recording.error());
  return value_or_text((*recording)->stop_and_import());
}

ToolOutcome recorder_step(ToolContext& ctx, std::string_view tool, std::function<Status()> recording::RecordingTools::*step,
                          std::string_view ack) {
  auto recording = tool_service<recording::RecordingTools>(ctx, tool);
  if (!recording) return fail(recording.error());
  return acknowledged_or_text(((**recording).*step)(), ack);
}

ToolOutcome capture_pause(ToolContext& ctx, const Json&) {
  return recorder_step(ctx, "capture_pause", &recording::RecordingTools::capture_pause, "paused");
}

ToolOutcome capture_resume(ToolContext& ctx, const Json&) {
  return recorder_step(ctx, "capture_resume", &recording::RecordingTools::capture_resume, "recording");
}

ToolOutcome capture_cancel(ToolContext& ctx, const Json&) {
  return recorder_step(ctx, "capture_cancel", &recording::RecordingTools::capture_cancel, "cancelled");
}

ToolOutcome add_recording_note(ToolContext& ctx, const Json& arguments) {
  auto text = required_text(arguments, "text");
  if (!text) return fail(text.error());
  const std::string source = optional_text(arguments, "source").value_or("extension");
  auto recording = tool_service<recording::RecordingTools>(ctx, "add_recording_note");
  if (!recording) return fail(recording.error());
  return acknowledged_or_text((*recording)->note_live(*text, source), "noted");
}

constexpr ToolEntry kTools[] = {
    {"capture_status", capture_status}, {"list_displays", list_displays},   {"list_windows", list_windows},
    {"list_cameras", list_cameras},     {"capture_start", capture_start},   {"capture_stop", capture_stop},
    {"capture_pause", capture_pause},   {"capture_resume", capture_resume}, {"capture_cancel", capture_cancel},
    {"add_recording_note", add_recording_note},
};

}  // namespace

std::span<const ToolEntry> recording_tools() { return kTools; }

}  // namespace quorvane::mcp
