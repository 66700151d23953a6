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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/portal_screencast.hpp"
#include "capture/recorder.hpp"
#include "capture/wayland_sources.hpp"
#include "capture/x11_sources.hpp"

namespace quorvane::capture {

struct PortalTokenStore {
  std::function<std::optional<std::string>(PortalSource)> load;
  std::function<void(PortalSource, const std::string&)> save;
};
void set_portal_token_store(PortalTokenStore store);

// The portal session a recording's start opened before its countdown (prepare_screen_recording):
// the first segment's recorder takes its stream; one never taken ends with the grant.
struct PortalGrant {
  std::mutex mutex;
  PortalSource source = PortalSource::Monitor;
  std::unique_ptr<PortalScreenCast> cast;
  // The display the stream shows, when its position or size tells it.
  std::optional<std::uint32_t> display_id;
};

// Why a session is opened: a recording's start (before its countdown), or a later segment of the
// recording (after a pause), which goes on with what its start chose.
enum class PortalOpening { NewRecording, LaterSegment };

// The kept choice (restore token) a session offers the portal. A screen's stays chosen across
// recordings; a window's is asked for at every recording's start (the dialog lists the windows
// open now) and reused only by the later segments of the recording that chose it.
std::optional<std::string> offered_token(PortalSource source, PortalOpening opening, std::optional<std::string> kept);

// The display a stream shows. Portals tell the size in the layout's pixels or in the output's
// own (wlroots': a scaled output's stream is its mode), so a display fits the stream by either.
// A place away from the layout's origin is conclusive; the origin is not, since some portals
// (wlroots') tell it for every output. So: the one at a place other than the origin that fits,
// else the only one that fits, else `asked` where it fits, else the one at the origin that fits,
// else (no size told) the one at the place; none when nothing tells.
std::optional<std::uint32_t> display_of_stream(const std::vector<Display>& displays, const PortalStream& stream,
                                               std::optional<std::uint32_t> asked = std::nullopt);

// Ends the stream of a Wayland recorder: `graceful` lets the encoder see the stream's end.
void end_portal_stream(PortalCapture& portal, bool graceful);

// The crop filter of a region of a `width` x `height` stream, and the cut in stream pixels.
struct StreamCrop {
  std::string filter;
  Rect cut;
};
std::optional<StreamCrop> region_crop(const RegionTarget& region, std::uint32_t width, std::uint32_t height);

}  // namespace quorvane::capture
