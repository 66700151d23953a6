// The overlay commands the pages call: one argument record and one body each, over the
// Overlays state the overlay subsystem registers.
#include "overlays/overlay_commands.hpp"

#include "commands/dispatcher.hpp"
#include "commands/replies.hpp"
#include "overlays/overlays.hpp"

namespace quorvane::overlays {

// The tray's rectangle the popover opens under, in physical pixels.
struct AnchorRect {
  // Read as given, with no check here for negative or zero sizes.
  double x = 0, y = 0, width = 0, height = 0;
};
// The type_identity argument carries no data and just selects the overload. Because its template
// argument lives in this namespace, the unqualified calls from strict_json below find the function
// by argument-dependent lookup.
const auto& record_reader(std::type_identity<AnchorRect>) {
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid. The other readers in these commands follow the same pattern. The quoted names are
  // the JSON keys, so renaming one changes what a page has to send.
  static const auto reader = RecordReader<AnchorRect>("AnchorRect")
                                 .field("x", &AnchorRect::x)
                                 .field("y", &AnchorRect::y)
                                 .field("width", &AnchorRect::width)
                                 .field("height", &AnchorRect::height);
  return reader;
}

}  // namespace quorvane::overlays

namespace quorvane::strict_json {

// An anchor is an object of its four numbers, or an array of them in the order x, y, width,
// height.
template <>
struct Decoder<overlays::AnchorRect> {
  // Worded like the length error in decode(), so both name the type the same way.
  static std::string expected() { return "struct AnchorRect"; }
  // The type text comes from the reader and so describes the object form; the array form is
  // handled in decode() alone.
  static std::string ts() { return record_reader(std::type_identity<overlays::AnchorRect>{}).ts(); }
  static Status decode(const Json& value, overlays::AnchorRect& out, const Context& context) {
    // Whatever is not an array goes to the record reader, so errors about a wrong kind of value or
    // a bad field are worded there.
    if (!value.is_array()) return record_reader(std::type_identity<overlays::AnchorRect>{}).read(value, out, context);
    // Checked before any element is read, so a wrong length leaves out untouched. [10, 20, 30]
    // answers "invalid length 3, expected struct AnchorRect with 4 elements".
    if (value.size() != 4) {
      return fail(fmt::format("invalid length {}, expected struct AnchorRect with 4 elements", value.size()));
    }
    // The order of these pointers is the array format: [10, 0, 24, 22] gives x 10, y 0, width 24
    // and height 22. Reordering them would silently swap values.
    double* fields[] = {&out.x, &out.y, &out.width, &out.height};
    for (std::size_t i = 0; i < 4; ++i) {
      // Stops at the first element that does not decode and returns its error. The fields before
      // it are already written by then, so out must not be used after a failure.
      if (auto read = Decoder<double>::decode(value[i], *fields[i], context); !read) return read;
    }
    return {};
  }
};

}  // namespace quorvane::strict_json

namespace quorvane::overlays {
namespace {

using commands::CommandContext;
using commands::Reply;

// Shared by show_record_controls and show_region_selector. A missing id is passed on as an empty
// optional, which leaves the choice of display to Overlays.
struct DisplayArgs {
  std::optional<std::uint32_t> displayId;
};
const auto& record_reader(std::type_identity<DisplayArgs>) {
  static const auto reader = RecordReader<DisplayArgs>("DisplayArgs").field("displayId", &DisplayArgs::displayId);
  return reader;
}

// Nothing here demands exactly one of the two ids: both, one or neither reach show_countdown
// unchanged.
struct TargetArgs {
  std::optional<std::uint32_t> displayId;
  std::optional<std::uint32_t> windowId;
};
const auto& record_reader(std::type_identity<TargetArgs>) {
  static const auto reader = RecordReader<TargetArgs>("TargetArgs")
                                 .field("displayId", &TargetArgs::displayId)
                                 .field("windowId", &TargetArgs::windowId);
  return reader;
}

// The mode is free text at this level; no list of accepted values is checked before
// show_record_frame gets it.
struct FrameArgs {
  std::string mode;
  std::optional<std::uint32_t> displayId;
  std::optional<std::uint32_t> windowId;
};
const auto& record_reader(std::type_identity<FrameArgs>) {
  static const auto reader = RecordReader<FrameArgs>("FrameArgs")
                                 .field("mode", &FrameArgs::mode)
                                 .field("displayId", &FrameArgs::displayId)
                                 .field("windowId", &FrameArgs::windowId);
  return reader;
}

// An absent rectangular and an explicit false end up the same, since the command body applies
// value_or(false).
struct BubbleArgs {
  std::optional<std::uint32_t> displayId;
  std::optional<bool> rectangular;
};
const auto& record_reader(std::type_identity<BubbleArgs>) {
  static const auto reader = RecordReader<BubbleArgs>("BubbleArgs")
                                 .field("displayId", &BubbleArgs::displayId)
                                 .field("rectangular", &BubbleArgs::rectangular);
  return reader;
}

// Shared by set_controls_expanded and set_meeting_banner_expanded, so a field added here appears
// in the arguments of both.
struct ExpandArgs {
  bool expanded = false;
};
const auto& record_reader(std::type_identity<ExpandArgs>) {
  static const auto reader = RecordReader<ExpandArgs>("ExpandArgs").field("expanded", &ExpandArgs::expanded);
  return reader;
}

// The action goes to show_record_confirm as it was sent, without being checked or encoded here.
struct ConfirmArgs {
  std::string action;
};
const auto& record_reader(std::type_identity<ConfirmArgs>) {
  static const auto reader = RecordReader<ConfirmArgs>("ConfirmArgs").field("action", &ConfirmArgs::action);
  return reader;
}

// Reading the anchor uses the Decoder<AnchorRect> specialization above. C++ wants a specialization
// declared before the first use that would instantiate it, so that block has to stay ahead of this
// record's reader.
struct CompanionArgs {
  std::optional<AnchorRect> anchor;
};
const auto& record_reader(std::type_identity<CompanionArgs>) {
  static const auto reader = RecordReader<CompanionArgs>("CompanionArgs").field("anchor", &CompanionArgs::anchor);
  return reader;
}

// A body over the overlays; they are registered by the overlay subsystem at start-up.
template <class F>
commands::CommandBody on_overlays(F body) {
  // The body is captured by copy, so the stored command does not depend on the argument of
  // on_overlays, which is gone once registration ends.
  return [body](CommandContext& ctx) -> Reply {
    // Looked up on each call and not at registration, so the commands can be registered before the
    // Overlays state exists.
    auto overlays = ctx.state<Overlays>();
    // Without the state the page gets the lookup's error as the reply and the body does not run.
    if (!overlays) return fail(overlays.error());
    // The first star unwraps the lookup result, the second reaches the Overlays object it holds.
    return body(**overlays);
  };
}

// The same for bodies with an argument record (the dispatcher reads it, and the page's types
// are written from it).
template <class Args, class F>
auto on_overlays_with(F body) {
  // Returned as auto, so the closure keeps its own type, with Args visible in its call signature.
  // Args is named by the caller and F is deduced from the body.
  return [body](CommandContext& ctx, const Args& args) -> Reply {
    auto overlays = ctx.state<Overlays>();
    if (!overlays) return fail(overlays.error());
    return body(**overlays, args);
  };
}

// For commands whose Overlays method returns a Status that the page must hear about. The other
// bodies answer null themselves once their call returns.
Reply done(const Status& status) { return commands::null_or_text(status); }

}  // namespace

// The quoted names are what pages call, so renaming one breaks its callers. The bodies capture
// nothing; what they work on arrives through the Overlays reference and the argument record.
void register_overlay_commands(commands::Dispatcher& dispatcher) {
  // Placements that look displays up run on the blocking pool.
  dispatcher.add_blocking("show_countdown", on_overlays_with<TargetArgs>([](Overlays& o, const TargetArgs& a) {
                            return done(o.show_countdown(a.displayId, a.windowId));
                          }));
  dispatcher.add("hide_countdown", on_overlays([](Overlays& o) -> Reply {
                   o.hide_countdown();
                   return nullptr;
                 }));
  dispatcher.add_blocking("show_record_frame", on_overlays_with<FrameArgs>([](Overlays& o, const FrameArgs& a) {
                            // The mode goes last here although it is the record's first field.
                            return done(o.show_record_frame(a.displayId, a.windowId, a.mode));
                          }));
  dispatcher.add("hide_record_frame", on_overlays([](Overlays& o) -> Reply {
                   o.hide_record_frame();
                   return nullptr;
                 }));
  dispatcher.add("show_record_controls", on_overlays_with<DisplayArgs>([](Overlays& o, const DisplayArgs& a) {
                   return done(o.show_record_controls(a.displayId));
                 }));
  dispatcher.add("hide_record_controls", on_overlays([](Overlays& o) -> Reply {
                   o.hide_record_controls();
                   return nullptr;
                 }));
  dispatcher.add("clamp_control_pair", on_overlays([](Overlays& o) -> Reply {
                   o.clamp_control_pair();
                   return nullptr;
                 }));
  dispatcher.add("set_controls_expanded", on_overlays_with<ExpandArgs>([](Overlays& o, const ExpandArgs& a) -> Reply {
                   o.set_controls_expanded(a.expanded);
                   return nullptr;
                 }));
  dispatcher.add("show_record_confirm", on_overlays_with<ConfirmArgs>([](Overlays& o, const ConfirmArgs& a) {
                   return done(o.show_record_confirm(a.action));
                 }));
  dispatcher.add("hide_record_confirm", on_overlays([](Overlays& o) -> Reply {
                   o.hide_record_confirm();
                   return nullptr;
                 }));
  dispatcher.add("toggle_notepad", on_overlays([](Overlays& o) -> Reply {
                   o.toggle_notepad();
                   return nullptr;
                 }));
  dispatcher.add_blocking("show_camera_bubble", on_overlays_with<BubbleArgs>([](Overlays& o, const BubbleArgs& a) {
                            // A page that leaves rectangular out gets false.
                            return done(o.show_camera_bubble(a.displayId, a.rectangular.value_or(false)));
                          }));
  dispatcher.add("hide_camera_bubble", on_overlays([](Overlays& o) -> Reply {
                   o.hide_camera_bubble();
                   return nullptr;
                 }));
  dispatcher.add("clamp_camera_bubble", on_overlays([](Overlays& o) -> Reply {
                   o.clamp_camera_bubble();
                   return nullptr;
                 }));
  dispatcher.add("corner_camera_bubble", on_overlays([](Overlays& o) -> Reply {
                   o.corner_camera_bubble();
                   return nullptr;
                 }));
  dispatcher.add("show_companion", on_overlays_with<CompanionArgs>([](Overlays& o, const CompanionArgs& a) -> Reply {
                   // Without an anchor the empty optional is passed on. With one, the four numbers
                   // are copied unscaled, so this Rect still holds physical pixels and not the
                   // points that Rect holds elsewhere.
                   std::optional<Rect> anchor;
                   if (a.anchor) anchor = Rect{a.anchor->x, a.anchor->y, a.anchor->width, a.anchor->height};
                   o.show_companion(anchor);
                   return nullptr;
                 }));
  dispatcher.add("set_meeting_banner_expanded", on_overlays_with<ExpandArgs>([](Overlays& o, const ExpandArgs& a) -> Reply {
                   o.set_meeting_banner_expanded(a.expanded);
                   return nullptr;
                 }));
  dispatcher.add("meeting_banner_hide", on_overlays([](Overlays& o) -> Reply {
                   o.meeting_banner_hide();
                   return nullptr;
                 }));
  dispatcher.add_blocking("show_region_selector", on_overlays_with<DisplayArgs>([](Overlays& o, const DisplayArgs& a) {
                            return done(o.show_region_selector(a.displayId));
                          }));
}

}  // namespace quorvane::overlays
