/*
 * Answers the commands that list displays, windows and cameras, look up an application's name, id
 * and icon, and report permissions. register_source_commands ties each command name to a handler;
 * the listing handlers are thin wrappers over the public reply functions, which need no command
 * context and so can be called from elsewhere. The listings and the icon lookup do their work
 * inside guarded, which turns an exception into an error reply. An icon or identity that is merely
 * absent is answered with null, not an error.
 */
#include "capture/capture_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "capture/app_identity.hpp"
#include "capture/capture_sources.hpp"
#include "capture/display_thumbnail.hpp"
#include "commands/dispatcher.hpp"
#include "commands/permission_probe.hpp"
#include "commands/replies.hpp"

namespace quorvane::capture {

namespace {

using commands::CommandContext;
using commands::Reply;
using Json = nlohmann::ordered_json;

// An omitted flag stays empty, and list_displays then takes it as false.
struct ListDisplaysArgs {
  std::optional<bool> withThumbnails;
};
// The tag parameter carries no data; its type picks the overload, so each argument record needs
// one of its own. The reader is built on the first call and shared by reference from then on.
const auto& record_reader(std::type_identity<ListDisplaysArgs>) {
  static const auto reader =
      RecordReader<ListDisplaysArgs>("ListDisplaysArgs").field("withThumbnails", &ListDisplaysArgs::withThumbnails);
  return reader;
}

struct BundleIdArgs {
  std::string bundleId;
};
const auto& record_reader(std::type_identity<BundleIdArgs>) {
  static const auto reader = RecordReader<BundleIdArgs>("BundleIdArgs").field("bundleId", &BundleIdArgs::bundleId);
  return reader;
}

struct PathArgs {
  std::string path;
};
const auto& record_reader(std::type_identity<PathArgs>) {
  static const auto reader = RecordReader<PathArgs>("PathArgs").field("path", &PathArgs::path);
  return reader;
}

// A body whose work dies answers "{command} task panicked: {why}".
template <class F>
Reply guarded(std::string_view command, F&& work) {
  // An error that `work` returns passes through unchanged; the "task panicked" text is for
  // exceptions.
  try {
    return work();
  } catch (const std::exception& error) {
    return fail(fmt::format("{} task panicked: {}", command, error.what()));
  } catch (...) {
    return fail(fmt::format("{} task panicked: unknown error", command));
  }
}

}  // namespace

Reply list_displays_reply(bool with_thumbnails) {
  return guarded("list_displays", [&]() -> Reply {
    auto displays = current_displays();
    if (!displays) return fail(fmt::format("shareable content lookup failed: {}", displays.error()));
    Json out = Json::array();
    for (const Display& d : *displays) {
      Json entry;
      entry["displayId"] = d.id;
      entry["width"] = d.width;
      entry["height"] = d.height;
      // Converted so that the position is a floating-point number in the JSON: -1920 goes out as
      // -1920.0, while the width and height keep their own type.
      entry["x"] = static_cast<double>(d.x);
      entry["y"] = static_cast<double>(d.y);
      entry["primary"] = d.primary;
      std::optional<std::string> thumbnail;
      if (with_thumbnails) thumbnail = display_thumbnail(d);
      // The key is present in each entry. Null covers both a thumbnail that was not asked for and
      // one that could not be had.
      entry["thumbnail"] = thumbnail ? Json(*thumbnail) : Json(nullptr);
      out.push_back(std::move(entry));
    }
    return out;
  });
}

Reply list_windows_reply() {
  return guarded("list_windows", [&]() -> Reply {
    auto windows = current_windows();
    if (!windows) return fail(fmt::format("shareable content lookup failed: {}", windows.error()));
    Json out = Json::array();
    for (const WindowEntry& w : pickable_windows(*windows, ::getpid())) {
      Json entry;
      entry["windowId"] = w.window_id;
      entry["title"] = w.title;
      entry["appName"] = w.app_name;
      // The application id and the owner's process may be unknown; null keeps the keys in place,
      // so the entries share one shape.
      entry["bundleId"] = w.bundle_id ? Json(*w.bundle_id) : Json(nullptr);
      entry["ownerPid"] = w.owner_pid ? Json(*w.owner_pid) : Json(nullptr);
      entry["width"] = w.width;
      entry["height"] = w.height;
      out.push_back(std::move(entry));
    }
    return out;
  });
}

Reply list_cameras_reply() {
  return guarded("list_cameras", [&]() -> Reply {
    auto cameras = current_cameras();
    // A stable partition keeps the listed order within each group: USB A, built-in B, USB C
    // becomes B, A, C.
    std::ranges::stable_partition(cameras, [](const CameraDevice& c) { return c.built_in; });
    Json out = Json::array();
    for (const CameraDevice& c : cameras) {
      Json entry;
      entry["cameraId"] = c.id;
      entry["name"] = c.name;
      entry["builtIn"] = c.built_in;
      // A constant, not something read from the device.
      entry["continuity"] = false;
      out.push_back(std::move(entry));
    }
    return out;
  });
}

namespace {

Reply list_displays(CommandContext&, const ListDisplaysArgs& args) {
  return list_displays_reply(args.withThumbnails.value_or(false));
}
Reply list_windows(CommandContext&) { return list_windows_reply(); }
Reply list_cameras(CommandContext&) { return list_cameras_reply(); }

Reply app_icon(CommandContext&, const BundleIdArgs& args) {
  return guarded("get_app_icon", [&]() -> Reply {
    auto icon = get_app_icon(args.bundleId);
    return icon ? Json(*icon) : Json(nullptr);
  });
}

// A path with no usable name answers null. A file that is no application entry still answers:
// "/opt/tool.bin" gives an empty bundleId and the app "tool".
Reply identity_for_path(CommandContext&, const PathArgs& args) {
  auto identity = app_identity_for_path(args.path);
  if (!identity) return nullptr;
  Json out;
  out["bundleId"] = identity->bundle_id;
  out["app"] = identity->app;
  return out;
}

// There is no permission system to open here: each request answers the state as it is.
template <bool commands::PermissionsStatus::*granted>
Reply activate(CommandContext&) {
  // The member to read is a template argument, so one body serves the screen, camera and
  // microphone commands. The state is probed anew on each call.
  return Json(commands::probe_permissions().*granted);
}

// Asks the user nothing and answers null; it stands behind both prompt commands.
Reply prompt(CommandContext&) { return nullptr; }

}  // namespace

// The handlers that query capture sources or search the disk for an icon go through add_blocking;
// the others use plain add.
void register_source_commands(commands::Dispatcher& dispatcher) {
  dispatcher.add_blocking("list_displays", list_displays);
  dispatcher.add_blocking("list_windows", list_windows);
  dispatcher.add_blocking("list_cameras", list_cameras);
  dispatcher.add_blocking("get_app_icon", app_icon);
  dispatcher.add("app_identity_for_path", identity_for_path);
  dispatcher.add("activate_screen_recording", activate<&commands::PermissionsStatus::screen>);
  dispatcher.add("activate_camera_access", activate<&commands::PermissionsStatus::camera>);
  dispatcher.add("activate_microphone_access", activate<&commands::PermissionsStatus::mic>);
  dispatcher.add("prompt_camera_access", prompt);
  dispatcher.add("prompt_microphone_access", prompt);
}

}  // namespace quorvane::capture
