#pragma once
// An I420 picture laid out as a YUV4MPEG frame's payload: rows without padding, one plane after
// the other, so a converter writes a frame record's planes in place.
#include <gst/video/video.h>

#include <cstdint>

namespace quorvane::capture {

inline GstVideoInfo packed_i420(std::uint32_t width, std::uint32_t height) {
  GstVideoInfo info;
  gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, width, height);
  gsize offset = 0;
  for (guint plane = 0; plane < GST_VIDEO_INFO_N_PLANES(&info); ++plane) {
    const int row = GST_VIDEO_INFO_COMP_WIDTH(&info, plane) * GST_VIDEO_INFO_COMP_PSTRIDE(&info, plane);
    GST_VIDEO_INFO_PLANE_STRIDE(&info, plane) = row;
    GST_VIDEO_INFO_PLANE_OFFSET(&info, plane) = offset;
    offset += static_cast<gsize>(row) * static_cast<gsize>(GST_VIDEO_INFO_COMP_HEIGHT(&info, plane));
  }
  GST_VIDEO_INFO_SIZE(&info) = offset;
  return info;
}

}  // namespace quorvane::capture
