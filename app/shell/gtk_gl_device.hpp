#pragma once
// Whether the GL a display offers is drawn by the processor (Mesa's software device: an X server
// without a GPU, a virtual machine, a machine without a GL driver). Web views composite their
// pages through GL; on a software device every composited frame is rasterised on the same
// processors the rest of the desktop uses, so a busy machine shows a video's picture late and
// skips frames of it while its sound plays on time. Main thread only.
#include <gdk/gdk.h>

namespace quorvane::shell::gtk_ops {

// True only when the display's GL device says it is a software one. A display whose device
// cannot be asked (no EGL, an old driver) is taken as a GPU: the web view's default is kept.
bool gl_device_is_software(GdkDisplay* display);

}  // namespace quorvane::shell::gtk_ops
