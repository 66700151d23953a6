#pragma once
// A window of the X server kept on the screen with nothing of it shown: its X window's shape is
// emptied, while GTK and WebKit go on drawing it as a shown window (they are not told of the
// shape), and the server leaves the screen as it was where the window is exposed later; a shown
// window can likewise be kept to a part of its area. Main thread only; on another display back
// end nothing is done and false is answered. Whether a web view has drawn anything of its page
// yet is read from what its draw left in GTK's buffer, and rows a draw left unpainted can keep
// what the screen showed there.
#include <gtk/gtk.h>

namespace quorvane::shell::gtk_ops {

// Whether the widget's display is an X server's.
bool x11_display(GtkWidget* widget);
// Realizes the window if it is not yet, so the shape is set before it is ever mapped.
bool x11_hide_contents(GtkWidget* window);
// Back to the window's whole area.
void x11_show_contents(GtkWidget* window);
// Only the window's top left `width` x `height` (logical points) is shown; false where the
// display has no X shapes.
bool x11_show_only(GtkWidget* window, int width, int height);
// Called after `view` drew into `cr`: true when that draw covered the whole view at its window's
// current size and left some pixel that is not see-through (WebKit draws nothing until its first
// frame of the page has arrived). A buffer that cannot be read counts as drawn.
bool drew_whole_view(GtkWidget* view, cairo_t* cr);
// Whether a draw of `view` into `cr` covers only part of it (the server exposed a part, as the
// rows a window grew into when its whole shape comes back): WebKit brings nothing of its frame
// into such a draw, so those rows stay as the screen showed them until the view is drawn whole.
bool draws_part_of_view(GtkWidget* view, cairo_t* cr);

// Called after `view` drew into `cr`, where nothing composites the X screen: WebKit's first
// frames after a change of the page or of the window's size can leave whole rows unpainted (a band
// of the panel, or the rows a window grew into, for a few tens of milliseconds), which would show
// black. Those rows keep what the screen shows of the window now, until a later frame paints
// them. Found by one column of the draw, read where the view's face is, so a whole frame costs a
// read of that column only. Elsewhere nothing is done.
void keep_unpainted_rows(GtkWidget* view, cairo_t* cr);

}  // namespace quorvane::shell::gtk_ops
