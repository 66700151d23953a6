#include "capture/x11_picture.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "capture/x11_sources.hpp"

// Xlib's macros (Status, None, ...) clash with names above: they come last.
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace quorvane::capture {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a display's geometry is read again: a monitor changes seldom, and a change is
// followed within this.
constexpr auto kMonitorPoll = std::chrono::milliseconds(250);

constexpr std::string_view kWindowClosed = "the recorded window was closed";
constexpr std::string_view kDisplayRemoved = "the recorded display was removed";

template <class T>
struct Freed {
  T* p = nullptr;
  ~Freed() { std::free(p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Premultiplied ARGB over blue-green-red-unused pixels.
void blend_pointer(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                   const std::vector<std::uint32_t>& argb, int pw, int ph, int at_x, int at_y) {
  for (int y = std::max(0, -at_y); y < ph && at_y + y < static_cast<int>(height); ++y) {
    std::uint8_t* row = pixels + static_cast<std::size_t>(at_y + y) * stride;
    for (int x = std::max(0, -at_x); x < pw && at_x + x < static_cast<int>(width); ++x) {
      const std::uint32_t s = argb[static_cast<std::size_t>(y) * static_cast<std::size_t>(pw) + static_cast<std::size_t>(x)];
      const std::uint32_t a = s >> 24;
      if (a == 0) continue;
      std::uint8_t* d = row + static_cast<std::size_t>(at_x + x) * 4;
      const std::uint32_t keep = 255 - a;
      d[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (s & 0xff) + d[0] * keep / 255));
      d[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((s >> 8) & 0xff) + d[1] * keep / 255));
      d[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((s >> 16) & 0xff) + d[2] * keep / 255));
    }
  }
}

}  // namespace

struct X11Picture::Connection {
  ::Display* display = nullptr;
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  PictureSource source;
  bool fixes = false;
  bool randr = false;
  Atom client_list = 0;

  // The shared memory pictures are read into, or (without it) the plain reply's bytes.
  bool shm = false;
  xcb_shm_seg_t segment = 0;
  int shm_id = -1;
  std::uint8_t* shm_bytes = nullptr;
  std::size_t shm_size = 0;
  std::vector<std::uint8_t> plain;
  xcb_get_image_reply_t* plain_reply = nullptr;

  // A display source's geometry, read every kMonitorPoll.
  std::optional<SteadyClock::time_point> polled;
  std::optional<Rect> monitor;  // none: the display is gone
  std::uint32_t root_width = 0, root_height = 0;

  unsigned long pointer_serial = 0;
  std::vector<std::uint32_t> pointer;
  int pointer_width = 0, pointer_height = 0;

  ~Connection() {
    if (plain_reply) std::free(plain_reply);
    if (!display) return;
    const std::lock_guard lock(x11_connection_lock());
    if (shm) xcb_shm_detach(c, segment);
    if (shm_bytes) ::shmdt(shm_bytes);
    XCloseDisplay(display);
  }

  // Room for a picture of `bytes`; false when shared memory cannot grow (then pictures come over
  // the connection from now on).
  bool fit_shm(std::size_t bytes) {
    if (!shm) return false;
    if (bytes <= shm_size) return true;
    if (shm_bytes) {
      xcb_shm_detach(c, segment);
      ::shmdt(shm_bytes);
      shm_bytes = nullptr;
      shm_size = 0;
    }
    const std::size_t size = bytes + bytes / 4;  // a window that grows a little does not reallocate
    shm_id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shm_id < 0) {
      shm = false;
      return false;
    }
    void* at = ::shmat(shm_id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
      ::shmctl(shm_id, IPC_RMID, nullptr);
      shm = false;
      return false;
    }
    segment = xcb_generate_id(c);
    Freed<xcb_generic_error_t> error{xcb_request_check(c, xcb_shm_attach_checked(c, segment, static_cast<std::uint32_t>(shm_id), 0))};
    // Marked for removal now: it goes once both sides let go, also when this process dies.
    ::shmctl(shm_id, IPC_RMID, nullptr);
    if (error) {
      ::shmdt(at);
      shm = false;
      return false;
    }
    shm_bytes = static_cast<std::uint8_t*>(at);
    shm_size = size;
    return true;
  }

  // The pixels of `drawable`'s area, or none when the server refuses (the drawable is gone or not
  // shown). Rows are `width` pixels, no padding (ZPixmap at 32 bits per pixel).
  std::uint8_t* read(xcb_drawable_t drawable, int x, int y, std::uint32_t width, std::uint32_t height) {
    const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
    if (fit_shm(bytes)) {
      xcb_generic_error_t* error = nullptr;
      Freed<xcb_shm_get_image_reply_t> reply{xcb_shm_get_image_reply(
          c,
          xcb_shm_get_image(c, drawable, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                            static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u,
                            XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
          &error)};
      std::free(error);
      return reply ? shm_bytes : nullptr;
    }
    if (plain_reply) std::free(std::exchange(plain_reply, nullptr));
    xcb_generic_error_t* error = nullptr;
    plain_reply = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                      static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u),
        &error);
    std::free(error);
    if (!plain_reply || static_cast<std::size_t>(xcb_get_image_data_length(plain_reply)) < bytes) return nullptr;
    // Copied: the pointer is drawn into it.
    plain.assign(xcb_get_image_data(plain_reply), xcb_get_image_data(plain_reply) + bytes);
    return plain.data();
  }

  bool listed_by_window_manager(xcb_window_t window) {
    if (client_list == 0) return true;
    xcb_generic_error_t* error = nullptr;
    Freed<xcb_get_property_reply_t> reply{xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, static_cast<xcb_atom_t>(client_list), XCB_ATOM_WINDOW, 0, 1 << 16), &error)};
    std::free(error);
    // No list: no window manager, which would tell a closed window from a hidden one.
    if (!reply || reply->type == XCB_NONE || reply->format != 32) return true;
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.p));
    const int count = xcb_get_property_value_length(reply.p) / 4;
    return std::find(ids, ids + count, window) != ids + count;
  }

  void poll_display() {
    const auto now = SteadyClock::now();
    if (polled && now - *polled < kMonitorPoll) return;
    polled = now;
    xcb_generic_error_t* error = nullptr;
    Freed<xcb_get_geometry_reply_t> geometry{xcb_get_geometry_reply(c, xcb_get_geometry(c, root), &error)};
    std::free(error);
    if (geometry) {
      root_width = geometry->width;
      root_height = geometry->height;
    }
    monitor.reset();
    if (randr) {
      int count = 0;
      XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
      for (int i = 0; monitors && i < count; ++i) {
        if (static_cast<std::uint32_t>(monitors[i].name) != source.display_id) continue;
        monitor = Rect{static_cast<double>(monitors[i].x), static_cast<double>(monitors[i].y),
                       static_cast<double>(std::max(monitors[i].width, 0)), static_cast<double>(std::max(monitors[i].height, 0))};
      }
      if (monitors) XRRFreeMonitors(monitors);
      // A server that lists no monitor at all shows its whole screen as one.
      if (!monitors || count == 0) randr = false;
    }
    if (!randr) monitor = Rect{0, 0, static_cast<double>(root_width), static_cast<double>(root_height)};
  }

  void draw_pointer(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, const Rect& on_screen) {
    if (!fixes) return;
    XFixesCursorImage* image = XFixesGetCursorImage(display);
    if (!image) return;
    if (image->cursor_serial != pointer_serial || pointer.empty()) {
      pointer_serial = image->cursor_serial;
      pointer_width = image->width;
      pointer_height = image->height;
      pointer.resize(static_cast<std::size_t>(pointer_width) * static_cast<std::size_t>(pointer_height));
      // Xlib hands the 32-bit pixels back as longs.
      for (std::size_t i = 0; i < pointer.size(); ++i) pointer[i] = static_cast<std::uint32_t>(image->pixels[i]);
    }
    const int at_x = image->x - image->xhot - static_cast<int>(on_screen.x);
    const int at_y = image->y - image->yhot - static_cast<int>(on_screen.y);
    XFree(image);
    blend_pointer(pixels, width, height, width * 4, pointer, pointer_width, pointer_height, at_x, at_y);
  }

  Grabbed grab_window(xcb_window_t window) {
    const auto geometry_cookie = xcb_get_geometry(c, window);
    const auto attributes_cookie = xcb_get_window_attributes(c, window);
    const auto place_cookie = xcb_translate_coordinates(c, window, root, 0, 0);
    xcb_generic_error_t* error = nullptr;
    Freed<xcb_get_geometry_reply_t> geometry{xcb_get_geometry_reply(c, geometry_cookie, &error)};
    std::free(std::exchange(error, nullptr));
    Freed<xcb_get_window_attributes_reply_t> attributes{xcb_get_window_attributes_reply(c, attributes_cookie, &error)};
    std::free(std::exchange(error, nullptr));
    Freed<xcb_translate_coordinates_reply_t> place{xcb_translate_coordinates_reply(c, place_cookie, &error)};
    std::free(std::exchange(error, nullptr));
    if (!geometry || !attributes || !place) return PictureGone{std::string(kWindowClosed)};
    if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
      if (!listed_by_window_manager(window)) return PictureGone{std::string(kWindowClosed)};
      return PictureHidden{};
    }
    const std::uint32_t width = geometry->width, height = geometry->height;
    if (width == 0 || height == 0) return PictureHidden{};
    std::uint8_t* pixels = read(window, 0, 0, width, height);
    // Unmapped between the questions and the picture.
    if (!pixels) return PictureHidden{};
    const Rect on_screen{static_cast<double>(place->dst_x), static_cast<double>(place->dst_y), static_cast<double>(width),
                         static_cast<double>(height)};
    draw_pointer(pixels, width, height, on_screen);
    return Picture{pixels, width, height, width * 4, on_screen};
  }

  Grabbed grab_display() {
    poll_display();
    if (!monitor) return PictureGone{std::string(kDisplayRemoved)};
    Rect area = *monitor;
    if (source.region) {
      auto cut = region_in_display(*source.region, static_cast<std::uint32_t>(monitor->width),
                                   static_cast<std::uint32_t>(monitor->height));
      if (!cut) return PictureHidden{};
      area = {monitor->x + cut->x, monitor->y + cut->y, cut->width, cut->height};
    }
    // What of it the screen still holds (a screen made smaller cuts a monitor).
    const double x0 = std::max(area.x, 0.0), y0 = std::max(area.y, 0.0);
    const double x1 = std::min(area.x + area.width, static_cast<double>(root_width));
    const double y1 = std::min(area.y + area.height, static_cast<double>(root_height));
    if (x1 - x0 < 2 || y1 - y0 < 2) return PictureGone{std::string(kDisplayRemoved)};
    const Rect on_screen{x0, y0, x1 - x0, y1 - y0};
    const auto width = static_cast<std::uint32_t>(on_screen.width), height = static_cast<std::uint32_t>(on_screen.height);
    std::uint8_t* pixels = read(root, static_cast<int>(x0), static_cast<int>(y0), width, height);
    if (!pixels) return PictureHidden{};
    draw_pointer(pixels, width, height, on_screen);
    return Picture{pixels, width, height, width * 4, on_screen};
  }
};

Result<std::unique_ptr<X11Picture>> X11Picture::open(const PictureSource& source) {
  auto x = std::make_unique<Connection>();
  x->source = source;
  {
    const std::lock_guard lock(x11_connection_lock());
    x->display = XOpenDisplay(x11_display_name().c_str());
    if (!x->display) return fail(fmt::format("cannot open X display {}", x11_display_name()));
    x->c = XGetXCBConnection(x->display);
    x->root = static_cast<xcb_window_t>(DefaultRootWindow(x->display));
    int event_base = 0, error_base = 0;
    x->fixes = XFixesQueryExtension(x->display, &event_base, &error_base) != 0;
    x->randr = XRRQueryExtension(x->display, &event_base, &error_base) != 0;
    x->client_list = XInternAtom(x->display, "_NET_CLIENT_LIST", False);
    xcb_generic_error_t* error = nullptr;
    Freed<xcb_shm_query_version_reply_t> shm{xcb_shm_query_version_reply(x->c, xcb_shm_query_version(x->c), &error)};
    std::free(error);
    x->shm = static_cast<bool>(shm);
  }
  // Pictures are read as 32 bits per pixel: what every true-colour screen of 24 or 32 planes uses.
  const xcb_setup_t* setup = xcb_get_setup(x->c);
  const int depth = DefaultDepth(x->display, DefaultScreen(x->display));
  bool packed = false;
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats)) {
    if (formats.data->depth == depth && formats.data->bits_per_pixel == 32) packed = true;
  }
  if (!packed || (depth != 24 && depth != 32)) {
    return fail(fmt::format("the X display's pictures ({} planes) are not read by this recorder", depth));
  }
  std::unique_ptr<X11Picture> out(new X11Picture());
  out->x_ = std::move(x);
  // The source must be there at the start.
  if (std::holds_alternative<PictureGone>(out->grab())) {
    if (source.window) {
      return fail(fmt::format("window {} not found (it may have closed) — re-run list_windows", *source.window));
    }
    return fail(fmt::format("display {} not found — re-run list_displays", source.display_id));
  }
  return out;
}

X11Picture::~X11Picture() = default;

Grabbed X11Picture::grab() {
  if (x_->source.window) return x_->grab_window(static_cast<xcb_window_t>(*x_->source.window));
  return x_->grab_display();
}

}  // namespace quorvane::capture
