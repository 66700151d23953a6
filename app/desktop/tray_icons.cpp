#include <cairo.h>

#include <cmath>

#include "desktop/desktop_gtk.hpp"

namespace quorvane::desktop {

namespace {

constexpr int kSize = 44;

// The glyph: a ring with a play triangle inside (a recording of the screen).
void draw_glyph(cairo_t* cr, double r, double g, double b) {
  cairo_set_source_rgba(cr, r, g, b, 1.0);
  cairo_set_line_width(cr, 4.0);
  cairo_arc(cr, 20, 20, 15, 0, 2 * M_PI);
  cairo_stroke(cr);
  cairo_move_to(cr, 16, 12);
  cairo_line_to(cr, 28, 20);
  cairo_line_to(cr, 16, 28);
  cairo_close_path(cr);
  cairo_fill(cr);
}

Status write_png(const std::filesystem::path& path, bool recording) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t* cr = cairo_create(surface);
  if (recording) {
    draw_glyph(cr, 0x2F / 255.0, 0xBF / 255.0, 0x71 / 255.0);
    cairo_set_source_rgba(cr, 0xFF / 255.0, 0x45 / 255.0, 0x3A / 255.0, 1.0);
    cairo_arc(cr, 36, 36, 7, 0, 2 * M_PI);
    cairo_fill(cr);
  } else {
    draw_glyph(cr, 0, 0, 0);
  }
  cairo_destroy(cr);
  const cairo_status_t written = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS) return fail(std::string("tray icon: ") + cairo_status_to_string(written));
  return {};
}

}  // namespace

Status write_tray_icons(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail("tray icon folder: " + error.message());
  if (auto idle = write_png(folder / (std::string(kIdleIconName) + ".png"), false); !idle) return idle;
  return write_png(folder / (std::string(kRecordingIconName) + ".png"), true);
}

}  // namespace quorvane::desktop
