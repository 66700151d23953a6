#pragma once
// GTK and GDK calls behind the shell's placement operations: monitors as physical rectangles,
// a window's frame, the overlay flags of a window being built and the settings applied after.
// Main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <vector>

#include "shell/shell.hpp"

namespace quorvane::shell::gtk_ops {

std::vector<Monitor> list_monitors();
// The monitor holding most of the window (the one under its position while it is not realized).
std::optional<Monitor> monitor_of(GtkWindow* window);

// The outer frame in physical pixels; the position only where the display is an X server (GTK
// answers 0,0 for every window on Wayland, where the compositor keeps the places to itself).
std::optional<PhysicalPosition> outer_position(GtkWindow* window);
WindowSize outer_size(GtkWindow* window);
OuterFrame outer_frame(GtkWindow* window);  // both in one read

// Before the window is realized: type hint, focus rules, transparency, workspaces, position.
void apply_config(GtkWindow* window, WebKitWebView* view, const WindowConfig& config);
void apply_native(GtkWindow* window, NativeSetting setting);
// An empty input shape lets every click through; none restores the normal shape.
void set_click_through(GtkWindow* window, bool through);

std::optional<LogicalPoint> pointer_location();

// A window the user cannot resize, at this size (logical): its minimum and maximum are both the
// size, and its page asks for it. GTK never shrinks a window it was told is not resizable, so
// such a window stays resizable to the toolkit and is held by its size hints instead; a bar that
// widens and narrows again comes back to its narrow size. On Wayland the hints are the
// toplevel's minimum and maximum size: a tiling compositor floats a window whose two are equal, at
// that size, where it would otherwise stretch it over a tile.
void set_fixed_size(GtkWindow* window, int width, int height);
bool has_fixed_size(GtkWindow* window);

// A framed window of the window manager's, before it is first shown: its size and minimum size
// made to fit the work area of the monitor under the pointer (the primary one when the pointer is
// not known), with room for the frame, and the window centred in that area. A larger size would
// put its title-bar buttons and the bottom of its page off the screen.
void fit_to_work_area(GtkWindow* window, const WindowConfig& config);

}  // namespace quorvane::shell::gtk_ops
