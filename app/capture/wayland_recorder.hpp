#pragma once
// The Wayland screen recorder: a portal screen cast (portal_screencast.hpp) whose PipeWire stream
// is fed (pipewire_feed.hpp) to the same ffmpeg child, encoder settings and fragmented segment
// file as an X11 grab. A display is the monitor the portal's dialog chose, a region a crop of it,
// a window the window chosen there.
//
// The portal's restore token is kept through the store installed here (the application keeps it
// in app.db), so the dialog is shown once and later segments and recordings reuse the choice.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/portal_screencast.hpp"
#include "capture/recorder.hpp"

namespace quorvane::capture {

struct PortalTokenStore {
  std::function<std::optional<std::string>(PortalSource)> load;
  std::function<void(PortalSource, const std::string&)> save;
};
void set_portal_token_store(PortalTokenStore store);

// Ends the stream of a Wayland recorder: `graceful` lets the encoder see the stream's end.
void end_portal_stream(PortalCapture& portal, bool graceful);

// The crop filter of a region of a `width` x `height` stream, and the cut in stream pixels.
struct StreamCrop {
  std::string filter;
  Rect cut;
};
std::optional<StreamCrop> region_crop(const RegionTarget& region, std::uint32_t width, std::uint32_t height);

}  // namespace quorvane::capture
