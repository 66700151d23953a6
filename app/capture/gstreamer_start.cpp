#include "capture/gstreamer_start.hpp"

#include <gst/gst.h>

#include <mutex>
#include <string>

namespace quorvane::capture {

Status start_gstreamer() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      failure = error ? error->message : "GStreamer could not start";
      if (error) g_error_free(error);
    }
  });
  if (!failure.empty()) return fail(failure);
  return {};
}

}  // namespace quorvane::capture
