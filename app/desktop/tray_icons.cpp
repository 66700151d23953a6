#include <cairo.h>

#include <cmath>
#include <fstream>

#include "desktop/desktop_gtk.hpp"

namespace quorvane::desktop {

namespace {

constexpr int kSize = 44;

// The glyph: a ring with a play triangle inside (a recording of the screen).
void glyph_path_ring(cairo_t* cr) { cairo_arc(cr, 20, 20, 15, 0, 2 * M_PI); }
void glyph_path_triangle(cairo_t* cr) {
  cairo_move_to(cr, 16, 12);
  cairo_line_to(cr, 28, 20);
  cairo_line_to(cr, 16, 28);
  cairo_close_path(cr);
}

// The glyph in `r, g, b` inside a dark outline: seen on a light panel by its outline and on a
// dark one by its fill, whatever the panel's colour.
void draw_outlined_glyph(cairo_t* cr, double r, double g, double b) {
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_source_rgba(cr, 0.08, 0.08, 0.08, 1.0);
  cairo_set_line_width(cr, 8.0);
  glyph_path_ring(cr);
  cairo_stroke(cr);
  glyph_path_triangle(cr);
  cairo_set_line_width(cr, 4.0);
  cairo_stroke_preserve(cr);
  cairo_fill(cr);
  cairo_set_source_rgba(cr, r, g, b, 1.0);
  cairo_set_line_width(cr, 4.0);
  glyph_path_ring(cr);
  cairo_stroke(cr);
  glyph_path_triangle(cr);
  cairo_fill(cr);
}

Status write_png(const std::filesystem::path& path, bool recording) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t* cr = cairo_create(surface);
  if (recording) {
    draw_outlined_glyph(cr, 0x2F / 255.0, 0xBF / 255.0, 0x71 / 255.0);
    cairo_set_source_rgba(cr, 0.08, 0.08, 0.08, 1.0);
    cairo_arc(cr, 36, 36, 8.5, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 0xFF / 255.0, 0x45 / 255.0, 0x3A / 255.0, 1.0);
    cairo_arc(cr, 36, 36, 7, 0, 2 * M_PI);
    cairo_fill(cr);
  } else {
    draw_outlined_glyph(cr, 0.96, 0.96, 0.96);
  }
  cairo_destroy(cr);
  const cairo_status_t written = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS) return fail(std::string("tray icon: ") + cairo_status_to_string(written));
  return {};
}

// The same glyph as a symbolic icon: one colour, which a panel's host repaints in its own
// foreground colour (the grey is what a host that does not is left with).
Status write_symbolic(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::trunc);
  out << R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 40 40">)"
      << R"(<circle cx="20" cy="20" r="15" fill="none" stroke="#bebebe" stroke-width="4"/>)"
      << R"(<path d="M16 12 L28 20 L16 28 Z" fill="#bebebe"/></svg>)" << '\n';
  out.close();
  if (!out) return fail("tray icon: " + path.string() + " could not be written");
  return {};
}

}  // namespace

Status write_tray_icons(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail("tray icon folder: " + error.message());
  if (auto idle = write_png(folder / (std::string(kIdleIconName) + ".png"), false); !idle) return idle;
  if (auto symbolic = write_symbolic(folder / (std::string(kIdleSymbolicIconName) + ".svg")); !symbolic) return symbolic;
  return write_png(folder / (std::string(kRecordingIconName) + ".png"), true);
}

}  // namespace quorvane::desktop
