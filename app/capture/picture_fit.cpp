#include "capture/picture_fit.hpp"

#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "capture/gstreamer_start.hpp"
#include "capture/packed_i420.hpp"

namespace quorvane::capture {

namespace {

std::uint32_t even(double v) { return static_cast<std::uint32_t>(std::max(0.0, v)) & ~1u; }

}  // namespace

FitBox fit_box(std::uint32_t w, std::uint32_t h, std::uint32_t fw, std::uint32_t fh) {
  if (w == 0 || h == 0 || fw < 2 || fh < 2) return {0, 0, fw & ~1u, fh & ~1u};
  const double scale = std::min(static_cast<double>(fw) / w, static_cast<double>(fh) / h);
  // Rounded, so that a picture of the frame's own shape fills it exactly.
  FitBox box;
  box.width = std::clamp<std::uint32_t>(even(w * scale + 1.0), 2, fw & ~1u);
  box.height = std::clamp<std::uint32_t>(even(h * scale + 1.0), 2, fh & ~1u);
  box.x = even((fw - box.width) / 2.0);
  box.y = even((fh - box.height) / 2.0);
  return box;
}

std::string yuv_stream_header(std::uint32_t width, std::uint32_t height, int fps) {
  return fmt::format("YUV4MPEG2 W{} H{} F{}:1 Ip A1:1 C420jpeg\n", width, height, fps);
}

struct PictureFit::Converter {
  GstVideoConverter* converter = nullptr;
  std::uint32_t from_width = 0, from_height = 0, from_stride = 0;
  GstVideoInfo in{};
  GstVideoInfo out{};
  ~Converter() {
    if (converter) gst_video_converter_free(converter);
  }
};

Result<std::unique_ptr<PictureFit>> PictureFit::make(std::uint32_t width, std::uint32_t height) {
  if (auto started = start_gstreamer(); !started) return fail(fmt::format("the picture converter cannot start: {}", started.error()));
  std::unique_ptr<PictureFit> fit(new PictureFit());
  fit->width_ = width;
  fit->height_ = height;
  fit->converter_ = std::make_unique<Converter>();
  fit->converter_->out = packed_i420(width, height);
  fit->record_bytes_ = kYuvFrameMark.size() + GST_VIDEO_INFO_SIZE(&fit->converter_->out);
  return fit;
}

PictureFit::~PictureFit() = default;

void PictureFit::black(char* record) const {
  std::memcpy(record, kYuvFrameMark.data(), kYuvFrameMark.size());
  const std::size_t luma = static_cast<std::size_t>(width_) * height_;
  char* payload = record + kYuvFrameMark.size();
  std::memset(payload, 16, luma);
  std::memset(payload + luma, 128, record_bytes_ - kYuvFrameMark.size() - luma);
}

bool PictureFit::fit(const Picture& picture, char* record) {
  Converter& c = *converter_;
  if (!picture.pixels || picture.width == 0 || picture.height == 0) return false;
  if (!c.converter || c.from_width != picture.width || c.from_height != picture.height ||
      c.from_stride != picture.stride) {
    if (c.converter) gst_video_converter_free(std::exchange(c.converter, nullptr));
    gst_video_info_set_format(&c.in, GST_VIDEO_FORMAT_BGRx, picture.width, picture.height);
    GST_VIDEO_INFO_PLANE_STRIDE(&c.in, 0) = static_cast<gint>(picture.stride);
    GST_VIDEO_INFO_SIZE(&c.in) = static_cast<gsize>(picture.stride) * picture.height;
    const FitBox box = fit_box(picture.width, picture.height, width_, height_);
    const guint threads = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u);
    GstStructure* config = gst_structure_new(
        "GstVideoConverter", GST_VIDEO_CONVERTER_OPT_DEST_X, G_TYPE_INT, static_cast<gint>(box.x),
        GST_VIDEO_CONVERTER_OPT_DEST_Y, G_TYPE_INT, static_cast<gint>(box.y), GST_VIDEO_CONVERTER_OPT_DEST_WIDTH,
        G_TYPE_INT, static_cast<gint>(box.width), GST_VIDEO_CONVERTER_OPT_DEST_HEIGHT, G_TYPE_INT,
        static_cast<gint>(box.height), GST_VIDEO_CONVERTER_OPT_FILL_BORDER, G_TYPE_BOOLEAN, TRUE,
        GST_VIDEO_CONVERTER_OPT_BORDER_ARGB, G_TYPE_UINT, 0xff000000u, GST_VIDEO_CONVERTER_OPT_RESAMPLER_METHOD,
        GST_TYPE_VIDEO_RESAMPLER_METHOD, GST_VIDEO_RESAMPLER_METHOD_LINEAR, GST_VIDEO_CONVERTER_OPT_DITHER_METHOD,
        GST_TYPE_VIDEO_DITHER_METHOD, GST_VIDEO_DITHER_NONE, GST_VIDEO_CONVERTER_OPT_THREADS, G_TYPE_UINT, threads,
        nullptr);
    c.converter = gst_video_converter_new(&c.in, &c.out, config);
    if (!c.converter) return false;
    c.from_width = picture.width;
    c.from_height = picture.height;
    c.from_stride = picture.stride;
  }
  GstBuffer* source = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(picture.pixels),
                                                  GST_VIDEO_INFO_SIZE(&c.in), 0, GST_VIDEO_INFO_SIZE(&c.in), nullptr,
                                                  nullptr);
  GstBuffer* target = gst_buffer_new_wrapped_full(static_cast<GstMemoryFlags>(0), record + kYuvFrameMark.size(),
                                                  GST_VIDEO_INFO_SIZE(&c.out), 0, GST_VIDEO_INFO_SIZE(&c.out), nullptr,
                                                  nullptr);
  GstVideoFrame in_frame, out_frame;
  bool done = false;
  if (gst_video_frame_map(&in_frame, &c.in, source, GST_MAP_READ)) {
    if (gst_video_frame_map(&out_frame, &c.out, target, GST_MAP_WRITE)) {
      gst_video_converter_frame(c.converter, &in_frame, &out_frame);
      gst_video_frame_unmap(&out_frame);
      done = true;
    }
    gst_video_frame_unmap(&in_frame);
  }
  gst_buffer_unref(source);
  gst_buffer_unref(target);
  if (done) std::memcpy(record, kYuvFrameMark.data(), kYuvFrameMark.size());
  return done;
}

}  // namespace quorvane::capture
