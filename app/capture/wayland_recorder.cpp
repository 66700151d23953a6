#include "capture/wayland_recorder.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "capture/pipewire_feed.hpp"
#include "capture/pipewire_node_watch.hpp"
#include "capture/screen_launch.hpp"
#include "capture/capture_source.hpp"
#include "capture/wayland_sources.hpp"
#include "commands/screen_portal.hpp"
#include "runtime/log.hpp"

namespace quorvane::capture {

struct PortalCapture {
  std::mutex mutex;
  std::unique_ptr<PortalScreenCast> cast;
  std::unique_ptr<PipewireFeed> feed;
  std::unique_ptr<PipewireNodeWatch> watch;
};

namespace {

using logging::Area;

std::mutex store_mutex;
PortalTokenStore& token_store() {
  static PortalTokenStore store;
  return store;
}

std::optional<std::string> load_token(PortalSource source) {
  std::lock_guard lock(store_mutex);
  return token_store().load ? token_store().load(source) : std::nullopt;
}

void save_token(PortalSource source, const std::string& token) {
  std::lock_guard lock(store_mutex);
  if (token_store().save) token_store().save(source, token);
}

// A display by id.
const Display* find_display(const std::vector<Display>& displays, std::optional<std::uint32_t> id) {
  if (!id) return nullptr;
  for (const Display& d : displays) {
    if (d.id == *id) return &d;
  }
  return nullptr;
}

std::optional<std::uint32_t> wanted_display(const CaptureTarget& target) {
  if (const auto* d = std::get_if<DisplayTarget>(&target)) return d->display_id;
  if (const auto* r = std::get_if<RegionTarget>(&target)) return r->display_id;
  return std::nullopt;
}

void forget_token(PortalSource source) { save_token(source, ""); }

// A session for the source. A monitor kept from an earlier choice (the restore token) that is
// not the display asked for is asked again, so the person can pick the one they meant; so is a
// kept choice the portal could not restore.
Result<std::unique_ptr<PortalScreenCast>> open_cast(PortalSource source, PortalOpening opening,
                                                    std::optional<std::uint32_t> wanted,
                                                    const std::vector<Display>& displays) {
  const auto token = offered_token(source, opening, load_token(source));
  auto cast = PortalScreenCast::start({source, PortalCursor::Embedded, token});
  if (!cast && token && cast.error() == kPortalKeptChoiceFailed) {
    logging::log(Area::App, "screen-cast portal: {}: asking again", cast.error());
    forget_token(source);
    cast = PortalScreenCast::start({source, PortalCursor::Embedded, std::nullopt});
  }
  if (!cast) {
    // Whatever kept choice this start offered is not offered again: the next start asks.
    if (token) forget_token(source);
    return cast;
  }
  if (source == PortalSource::Monitor && token && wanted) {
    const auto shown = display_of_stream(displays, (*cast)->stream(), wanted);
    if (shown && *shown != *wanted) {
      logging::log(Area::App, "screen-cast portal: the kept choice shares display {}, display {} was asked: asking again",
                   *shown, *wanted);
      cast->reset();
      cast = PortalScreenCast::start({source, PortalCursor::Embedded, std::nullopt});
      if (!cast) return cast;
    }
  }
  if ((*cast)->restore_token()) save_token(source, *(*cast)->restore_token());
  return cast;
}

// PipeWire answers at its socket; one that went away leaves the socket file, which then refuses.
// Unknown (no runtime folder) counts as answering.
bool pipewire_reachable() {
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  std::string path = remote && *remote ? remote : "pipewire-0";
  if (path.front() != '/') {
    const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
    if (!dir || !*dir) dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir || !*dir) return true;
    path = std::string(dir) + "/" + path;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return true;
  std::copy(path.begin(), path.end(), address.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answered;
}

// Why the stream ended by itself: the desktop's Stop, or PipeWire gone.
std::string_view stream_end_reason() {
  return pipewire_reachable() ? kScreenCastEnded : kScreenCastServiceStopped;
}

// Carries the end of the cast from the desktop's side (the session closed, the stream gone, or
// PipeWire gone) to the recorder, which is made after the feed: an end before it is delivered
// when it is attached. The recorder's stream then ends with that reason (kScreenCastEnded or
// kScreenCastServiceStopped); the first end told is the one kept.
struct CastEnd {
  std::mutex mutex;
  std::weak_ptr<RecorderShared> recorder;
  std::optional<std::string> ended;

  void end(std::string_view why) {
    std::shared_ptr<RecorderShared> target;
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      ended = std::string(why);
      target = recorder.lock();
    }
    if (target) target->stream_end.end(std::string(why));
  }
  void attach(const std::shared_ptr<RecorderShared>& target) {
    std::optional<std::string> already;
    {
      std::lock_guard lock(mutex);
      recorder = target;
      already = ended;
    }
    if (already) target->stream_end.end(*already);
  }
};

}  // namespace

std::optional<std::string> offered_token(PortalSource source, PortalOpening opening, std::optional<std::string> kept) {
  if (!kept || kept->empty()) return std::nullopt;
  if (source == PortalSource::Window && opening == PortalOpening::NewRecording) return std::nullopt;
  return kept;
}

std::optional<std::uint32_t> display_of_stream(const std::vector<Display>& displays, const PortalStream& stream,
                                               std::optional<std::uint32_t> asked) {
  auto at = [&](const Display& d) {
    return stream.position && d.x == stream.position->first && d.y == stream.position->second;
  };
  if (!stream.size) {
    for (const Display& d : displays) {
      if (at(d)) return d.id;
    }
    return std::nullopt;
  }
  auto fits = [&](const Display& d) {
    auto same = [&](std::uint32_t w, std::uint32_t h) {
      return std::cmp_equal(w, stream.size->first) && std::cmp_equal(h, stream.size->second);
    };
    return same(d.width, d.height) || (d.pixel_width > 0 && same(d.pixel_width, d.pixel_height));
  };
  std::vector<const Display*> fitting;
  for (const Display& d : displays) {
    if (fits(d)) fitting.push_back(&d);
  }
  auto only_at = [&]() -> std::optional<std::uint32_t> {
    const Display* found = nullptr;
    for (const Display* d : fitting) {
      if (!at(*d)) continue;
      if (found) return std::nullopt;
      found = d;
    }
    return found ? std::optional<std::uint32_t>(found->id) : std::nullopt;
  };
  const bool away_from_origin = stream.position && *stream.position != std::pair<std::int32_t, std::int32_t>{0, 0};
  if (away_from_origin) {
    if (auto one = only_at()) return one;
  }
  if (fitting.size() == 1) return fitting.front()->id;
  if (asked) {
    for (const Display* d : fitting) {
      if (d->id == *asked) return d->id;
    }
  }
  return only_at();
}

Result<std::shared_ptr<PortalGrant>> prepare_screen_recording(const CaptureTarget& target) {
  if (capture_is_synthetic() || !wayland_capture()) return std::shared_ptr<PortalGrant>();
  if (!std::holds_alternative<DisplayTarget>(target) && !std::holds_alternative<RegionTarget>(target) &&
      !std::holds_alternative<WindowTarget>(target)) {
    return std::shared_ptr<PortalGrant>();
  }
  const bool window = std::holds_alternative<WindowTarget>(target);
  if (window && !portal_offers_windows()) {
    logging::log(Area::App, "screen-cast portal: {}", kPortalWindowsNotOffered);
    return fail(std::string(kPortalWindowsNotOffered));
  }
  auto displays = list_wayland_displays();
  const std::vector<Display> known = displays ? *displays : std::vector<Display>{};
  const auto wanted = wanted_display(target);
  if (wanted && !find_display(known, wanted)) return fail(fmt::format("display {} not found — re-run list_displays", *wanted));
  auto grant = std::make_shared<PortalGrant>();
  grant->source = window ? PortalSource::Window : PortalSource::Monitor;
  auto cast = open_cast(grant->source, PortalOpening::NewRecording, wanted, known);
  if (!cast) return fail(cast.error());
  if (!window) {
    grant->display_id = display_of_stream(known, (*cast)->stream(), wanted);
    if (!grant->display_id) {
      logging::log(Area::App, "screen-cast portal: the stream tells neither its place nor a size of one display");
    } else if (wanted && *grant->display_id != *wanted) {
      logging::log(Area::App,
                   "screen-cast portal: display {} was asked, the screen-sharing dialog chose display {}: display {} "
                   "is recorded",
                   *wanted, *grant->display_id, *grant->display_id);
    }
  }
  grant->cast = std::move(*cast);
  return grant;
}

std::optional<std::uint32_t> granted_display(const PortalGrant& grant) { return grant.display_id; }

void set_portal_token_store(PortalTokenStore store) {
  std::lock_guard lock(store_mutex);
  token_store() = std::move(store);
}

std::optional<StreamCrop> region_crop(const RegionTarget& region, std::uint32_t width, std::uint32_t height) {
  auto cut = region_in_display(region, width, height);
  if (!cut) return std::nullopt;
  return StreamCrop{fmt::format("crop={}:{}:{}:{}", cut->width, cut->height, cut->x, cut->y), *cut};
}

void end_portal_stream(PortalCapture& portal, bool graceful) {
  std::lock_guard lock(portal.mutex);
  // Ended here: the node going away from now on is no desktop's doing.
  portal.watch.reset();
  if (portal.feed) graceful ? portal.feed->finish() : portal.feed->stop();
  // Released now, not with the recorder: GStreamer shares one PipeWire connection among the
  // elements given the same descriptor number, and the next session's descriptor may reuse this
  // one's number.
  portal.feed.reset();
  // The stream is over: the portal may stop casting (its indicator goes away).
  portal.cast.reset();
}

Result<Recorder> start_portal_screen_recording(const ScreenStart& start) {
  if (std::holds_alternative<CameraTarget>(start.target) || std::holds_alternative<AudioTarget>(start.target)) {
    return fail("camera and audio capture do not use the screen-cast portal");
  }
  const bool window = std::holds_alternative<WindowTarget>(start.target);
  const PortalSource source = window ? PortalSource::Window : PortalSource::Monitor;
  auto displays = list_wayland_displays();
  const std::vector<Display> known = displays ? *displays : std::vector<Display>{};
  const auto wanted = wanted_display(start.target);
  // The session granted before the countdown, else (a later segment) one that reuses the choice.
  std::unique_ptr<PortalScreenCast> granted;
  if (start.grant) {
    std::lock_guard lock(start.grant->mutex);
    if (start.grant->source == source) granted = std::move(start.grant->cast);
  }
  Result<std::unique_ptr<PortalScreenCast>> cast = std::move(granted);
  if (!*cast) cast = open_cast(source, PortalOpening::LaterSegment, wanted, known);
  if (!cast) return fail(cast.error());
  const PortalStream& cast_stream = (*cast)->stream();
  // A monitor is known by its place; a window chosen in the dialog is not known again.
  std::string source_key;
  if (!window && cast_stream.position) {
    source_key = fmt::format("monitor {},{}", cast_stream.position->first, cast_stream.position->second);
  }
  auto cast_end = std::make_shared<CastEnd>();
  auto feed = PipewireFeed::start({(*cast)->pipewire_fd(), cast_stream.node_id, 24, cast_stream.size, source_key,
                                   [cast_end](const std::string&) { cast_end->end(stream_end_reason()); }});
  if (!feed) {
    // The choice that gave this stream is not offered again: the next start asks afresh.
    forget_token(source);
    return fail(fmt::format("capture start failed: {} (press Start again to choose what to share)", feed.error()));
  }
  const std::uint32_t width = (*feed)->width(), height = (*feed)->height();
  const PortalStream& stream = (*cast)->stream();

  ScreenPicture picture;
  picture.input = {"-f", "yuv4mpegpipe", "-i", (*feed)->reader_path()};
  Rect in_stream{0, 0, static_cast<double>(width), static_cast<double>(height)};
  if (const auto* region = std::get_if<RegionTarget>(&start.target)) {
    auto crop = region_crop(*region, width, height);
    if (!crop) return fail("recording region is too small");
    picture.crop = crop->filter;
    in_stream = crop->cut;
  }
  std::tie(picture.width, picture.height) =
      scale_to_long_edge(static_cast<std::uint32_t>(in_stream.width), static_cast<std::uint32_t>(in_stream.height));

  // Where that is on the desktop, in logical pixels (the stream may be in device pixels).
  ScreenInfo& info = picture.info;
  // The display the stream shows is the one recorded and reported, whatever was asked; where the
  // stream does not tell, the one asked for (else the first) is taken, and the log says so.
  const Display* display = find_display(known, display_of_stream(known, stream, wanted));
  if (!display && !window) {
    display = find_display(known, wanted);
    if (!display && !known.empty()) display = &known.front();
    if (display) logging::log(Area::App, "screen-cast portal: taking the stream for display {} (not told)", display->id);
  }
  if (window) {
    const auto [x, y] = stream.position.value_or(std::pair{0, 0});
    const auto [w, h] = stream.size.value_or(std::pair{static_cast<int>(width), static_cast<int>(height)});
    info.label = "window 0 \"chosen in the screen-sharing dialog\"";
    info.recorded = {static_cast<double>(x), static_cast<double>(y), static_cast<double>(w), static_cast<double>(h)};
    info.display = info.recorded;
  } else if (display) {
    const double factor = static_cast<double>(display->width) / width;
    info.display_found = true;
    info.display_id = display->id;
    info.display = {static_cast<double>(display->x), static_cast<double>(display->y),
                    static_cast<double>(display->width), static_cast<double>(display->height)};
    info.recorded = {display->x + in_stream.x * factor, display->y + in_stream.y * factor, in_stream.width * factor,
                     in_stream.height * factor};
    info.full_display = !picture.crop.empty() ? false : true;
    info.label = picture.crop.empty()
                     ? fmt::format("display {}", display->id)
                     : fmt::format("display {} region {}x{}", display->id, in_stream.width, in_stream.height);
  } else {
    info.recorded = in_stream;
    info.display = {0, 0, static_cast<double>(width), static_cast<double>(height)};
    info.full_display = picture.crop.empty();
    info.label = picture.crop.empty() ? std::string("display (portal)")
                                      : fmt::format("display (portal) region {}x{}", in_stream.width, in_stream.height);
  }

  auto recorder = launch_screen_ffmpeg(start, std::move(picture));
  // ffmpeg has the stream open now (or has gone): the writer must learn when the reader goes.
  (*feed)->reader_attached();
  if (!recorder) return fail(recorder.error());
  cast_end->attach(recorder->shared);
  (*cast)->watch_closed([cast_end] { cast_end->end(kScreenCastEnded); });
  auto connection = (*cast)->open_pipewire_remote();
  auto watch = connection ? PipewireNodeWatch::start(std::move(*connection), cast_stream.node_id,
                                                     [cast_end](NodeGone why) {
                                                       const bool lost = why == NodeGone::ConnectionLost;
                                                       logging::log(Area::App, "screen-cast portal: {}",
                                                                    lost ? "PipeWire went away"
                                                                         : "the stream's node is gone");
                                                       cast_end->end(lost ? kScreenCastServiceStopped
                                                                          : kScreenCastEnded);
                                                     })
                          : Result<std::unique_ptr<PipewireNodeWatch>>(fail(connection.error()));
  // Without the watch the Closed signal still ends the recording; only a vanished node is missed.
  if (!watch) logging::log(Area::App, "{}", watch.error());
  auto portal = std::make_shared<PortalCapture>();
  portal->cast = std::move(*cast);
  portal->feed = std::move(*feed);
  if (watch) portal->watch = std::move(*watch);
  recorder->portal = std::move(portal);
  logging::log(Area::App, "recording from the screen-cast portal: stream {}x{}", width, height);
  return recorder;
}

}  // namespace quorvane::capture
