#include "capture/wayland_sources.hpp"

#include <wayland-client.h>

#include "xdg-output-client.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "commands/screen_portal.hpp"

namespace quorvane::capture {

namespace {

struct Output {
  std::uint32_t name = 0;
  wl_output* proxy = nullptr;
  zxdg_output_v1* xdg = nullptr;
  std::int32_t x = 0, y = 0, width = 0, height = 0, scale = 1, transform = 0;
  // From xdg-output: the output's place and size in the compositor's layout (logical pixels).
  std::optional<std::pair<std::int32_t, std::int32_t>> logical_position, logical_size;
};

void on_geometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t, std::int32_t,
                 const char*, const char*, std::int32_t transform) {
  auto* o = static_cast<Output*>(data);
  o->x = x;
  o->y = y;
  o->transform = transform;
}
void on_mode(void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height, std::int32_t) {
  auto* o = static_cast<Output*>(data);
  if (flags & WL_OUTPUT_MODE_CURRENT) {
    o->width = width;
    o->height = height;
  }
}
void on_done(void*, wl_output*) {}
void on_scale(void* data, wl_output*, std::int32_t factor) { static_cast<Output*>(data)->scale = factor > 0 ? factor : 1; }
void on_name(void*, wl_output*, const char*) {}
void on_description(void*, wl_output*, const char*) {}
const wl_output_listener kOutputListener = {on_geometry, on_mode, on_done, on_scale, on_name, on_description};

void on_logical_position(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
  static_cast<Output*>(data)->logical_position = std::pair{x, y};
}
void on_logical_size(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
  static_cast<Output*>(data)->logical_size = std::pair{width, height};
}
void on_xdg_done(void*, zxdg_output_v1*) {}
void on_xdg_name(void*, zxdg_output_v1*, const char*) {}
void on_xdg_description(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kXdgOutputListener = {on_logical_position, on_logical_size, on_xdg_done, on_xdg_name,
                                                    on_xdg_description};

struct Registry {
  std::vector<std::unique_ptr<Output>> outputs;
  zxdg_output_manager_v1* xdg_manager = nullptr;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
  auto* r = static_cast<Registry*>(data);
  if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
    r->xdg_manager = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min<std::uint32_t>(version, 2)));
    return;
  }
  if (std::strcmp(interface, wl_output_interface.name) != 0) return;
  auto output = std::make_unique<Output>();
  output->name = name;
  output->proxy = static_cast<wl_output*>(
      wl_registry_bind(registry, name, &wl_output_interface, std::min<std::uint32_t>(version, 2)));
  wl_output_add_listener(output->proxy, &kOutputListener, output.get());
  r->outputs.push_back(std::move(output));
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

}  // namespace

Result<std::vector<Display>> list_wayland_displays() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return fail("the Wayland compositor cannot be reached");
  Registry registry;
  wl_registry* proxy = wl_display_get_registry(display);
  wl_registry_add_listener(proxy, &kRegistryListener, &registry);
  // One round trip for the globals, one for the outputs' own events; then one for their places.
  bool answered = wl_display_roundtrip(display) >= 0 && wl_display_roundtrip(display) >= 0;
  if (answered && registry.xdg_manager) {
    for (const auto& o : registry.outputs) {
      o->xdg = zxdg_output_manager_v1_get_xdg_output(registry.xdg_manager, o->proxy);
      zxdg_output_v1_add_listener(o->xdg, &kXdgOutputListener, o.get());
    }
    answered = wl_display_roundtrip(display) >= 0;
  }
  std::vector<Display> out;
  for (const auto& o : registry.outputs) {
    // A quarter or three-quarter turn swaps the sides; the logical size is the mode over the scale.
    const bool turned = o->transform % 2 == 1;
    std::int32_t w = (turned ? o->height : o->width) / o->scale;
    std::int32_t h = (turned ? o->width : o->height) / o->scale;
    std::int32_t x = o->x, y = o->y;
    if (o->logical_size) std::tie(w, h) = *o->logical_size;
    if (o->logical_position) std::tie(x, y) = *o->logical_position;
    if (w > 0 && h > 0) {
      Display d{o->name, x, y, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), out.empty()};
      const std::int32_t pixel_w = turned ? o->height : o->width, pixel_h = turned ? o->width : o->height;
      if (pixel_w > 0 && pixel_h > 0 && (pixel_w != w || pixel_h != h)) {
        d.pixel_width = static_cast<std::uint32_t>(pixel_w);
        d.pixel_height = static_cast<std::uint32_t>(pixel_h);
      }
      out.push_back(d);
    }
    if (o->xdg) zxdg_output_v1_destroy(o->xdg);
    wl_output_destroy(o->proxy);
  }
  if (registry.xdg_manager) zxdg_output_manager_v1_destroy(registry.xdg_manager);
  wl_registry_destroy(proxy);
  wl_display_disconnect(display);
  if (!answered) return fail("the Wayland compositor did not answer");
  return out;
}

bool wayland_capture() { return commands::wayland_screen_portal(); }

bool portal_offers_windows() { return (commands::portal_screencast_source_types() & 2u) != 0; }

RawWindow portal_window_entry() {
  RawWindow window;
  window.id = 0;
  window.title = "Choose the window in the screen-sharing dialog";
  window.app_name = "Any window";
  window.width = 640;
  window.height = 480;
  return window;
}

}  // namespace quorvane::capture
