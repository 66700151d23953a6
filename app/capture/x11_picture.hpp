#pragma once
// What an X11 screen recording shows, read from the X server at every frame: a window as it is
// now (its size and place on the screen), or a display's area as the display is now (a monitor
// moved, resized or shrunk with the screen is followed; its area is the same fractions of it).
// The pointer is drawn in, as the user saw it.
//
// Each picture is read into memory shared with the server (MIT-SHM), where the server offers it,
// else over the connection. A window that is not shown (minimised, on another desktop) has no
// picture for a while; a window that was closed, and a display that was removed, are gone, and
// say why in words for the user.
//
// One thread uses an X11Picture: it has a connection of its own, opened and closed under the
// shared connection's lock (x11_sources.hpp).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "capture/capture_types.hpp"
#include "capture/recorder.hpp"
#include "runtime/result.hpp"

namespace quorvane::capture {

// A window by id, or a display by id with an optional area of it.
struct PictureSource {
  std::optional<std::uint32_t> window;
  std::uint32_t display_id = 0;
  std::optional<RegionTarget> region;
};

// One picture: rows of 4-byte pixels (blue, green, red, unused), `stride` bytes apart. Valid
// until the next grab.
struct Picture {
  const std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0, height = 0, stride = 0;
  Rect on_screen;  // where it is, in root-window pixels
  Rect display;    // the display it is on (a window: the one holding its centre)
};

// No picture for now: the window is not shown. The last one stands.
struct PictureHidden {};
// No picture again: the source is gone, `reason` says why ("the recorded window was closed").
struct PictureGone {
  std::string reason;
};

using Grabbed = std::variant<Picture, PictureHidden, PictureGone>;

class X11Picture {
 public:
  // Fails when the server cannot be reached, shows pictures in a format not read here, or the
  // source is not there.
  static Result<std::unique_ptr<X11Picture>> open(const PictureSource& source);
  ~X11Picture();
  X11Picture(const X11Picture&) = delete;
  X11Picture& operator=(const X11Picture&) = delete;

  Grabbed grab();

  struct Connection;

 private:
  X11Picture() = default;
  std::unique_ptr<Connection> x_;
};

}  // namespace quorvane::capture
