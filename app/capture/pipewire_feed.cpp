#include "capture/pipewire_feed.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "capture/frame_pipe.hpp"
#include "capture/gstreamer_start.hpp"
#include "capture/kept_mappings.hpp"
#include "capture/packed_i420.hpp"
#include "runtime/log.hpp"

namespace quorvane::capture {

namespace {

using logging::Area;
using Clock = std::chrono::steady_clock;

Status init_gstreamer() {
  // The reader may go at any time; its end must be an error on the write, not the process's
  // end. (The application ignores the signal already; other hosts of the recorder may not.)
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
  });
  return start_gstreamer();
}

std::string message_text(GstMessage* message) {
  GError* error = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  std::string text = error ? error->message : "stream error";
  if (error) g_error_free(error);
  g_free(debug);
  return text;
}

// An error or the end of the stream on the bus, without waiting; empty when there is none.
std::optional<std::string> stream_end(GstBus* bus) {
  GstMessage* message =
      gst_bus_pop_filtered(bus, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
  if (!message) return std::nullopt;
  std::string why = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR ? message_text(message) : "the stream ended";
  gst_message_unref(message);
  return why;
}

constexpr std::string_view kFrameMark = "FRAME\n";

// How long a start waits for the stream's first frame before the negotiated (or the portal's)
// size stands in, and how long, at most, for any size at all: a loaded machine may take seconds.
constexpr auto kFirstFrameWait = std::chrono::seconds(2);
constexpr auto kFrameSizeLimit = std::chrono::seconds(30);

// A black I420 frame as a YUV4MPEG frame record.
std::string black_frame(int width, int height) {
  const auto luma = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const auto chroma = static_cast<std::size_t>((width + 1) / 2) * static_cast<std::size_t>((height + 1) / 2);
  std::string out = "FRAME\n";
  out.append(luma, static_cast<char>(16));
  out.append(2 * chroma, static_cast<char>(128));
  return out;
}

// The frame size pipewiresrc agreed with the stream, before any frame came.
std::optional<std::pair<int, int>> negotiated_size(GstElement* pipeline) {
  GstElement* source = nullptr;
  GstIterator* sources = gst_bin_iterate_sources(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  if (gst_iterator_next(sources, &item) == GST_ITERATOR_OK) source = GST_ELEMENT(g_value_dup_object(&item));
  g_value_unset(&item);
  gst_iterator_free(sources);
  if (!source) return std::nullopt;
  std::optional<std::pair<int, int>> size;
  GstPad* pad = gst_element_get_static_pad(source, "src");
  if (GstCaps* caps = pad ? gst_pad_get_current_caps(pad) : nullptr) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    int w = 0, h = 0;
    if (gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &h)) size = std::pair{w, h};
    gst_caps_unref(caps);
  }
  if (pad) gst_object_unref(pad);
  gst_object_unref(source);
  return size;
}

// The last picture a feed had of a source, kept for the next feed of the same source.
struct LastPicture {
  std::string key;
  int width = 0, height = 0;
  std::string frame;
};
std::mutex last_picture_mutex;
LastPicture& last_picture() {
  static LastPicture picture;
  return picture;
}

}  // namespace

// The GStreamer pipeline and the writer thread. The writer keeps the latest frame and writes it
// at every tick of the frame clock; an error or the end of the stream, or a stop, closes the pipe
// so the reader finishes its file.
struct PipewireFeed::Pipeline {
  GstElement* pipeline = nullptr;
  GstElement* sink = nullptr;
  GstBus* bus = nullptr;
  FramePipe out;  // the frame shown is the latest frame, as written
  std::string header;
  std::size_t frame_bytes = 0;  // a frame record's, mark included
  GstSample* pending = nullptr;  // a newer frame, converted when a tick needs it
  GstVideoConverter* converter = nullptr;
  GstVideoInfo converts_from{};
  KeptMappings mappings;
  std::string source_key;
  std::function<void(const std::string&)> on_end;
  int width = 0, height = 0;
  std::chrono::nanoseconds period{};
  std::atomic<bool> quit{false};      // stop after the frame being written
  std::atomic<bool> cut{false};       // stop at once, even within a frame
  std::atomic<bool> stopping{false};  // an end that was asked for is not reported
  std::thread writer;

  WriteStops stops() const { return {quit, cut}; }

  // The frame records' size, and the pipe's for it, once the picture's size is known.
  void size_frames() {
    const GstVideoInfo packed = packed_i420(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    frame_bytes = kFrameMark.size() + GST_VIDEO_INFO_SIZE(&packed);
    out.fit(frame_bytes);
  }

  // Converts the sample into the next frame record, in place, and shows it: an I420 frame of the
  // recording's size (the converter changes format and size only). The stream's own format and
  // size are converted only when a frame is written, so frames the clock skips cost nothing.
  // False, with the frame shown as it was, when the sample cannot be read. No frame allocates:
  // the two frame buffers are sized once.
  bool convert(GstSample* sample) {
    GstVideoInfo in;
    if (!gst_video_info_from_caps(&in, gst_sample_get_caps(sample))) return false;
    GstVideoInfo to = packed_i420(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    GST_VIDEO_INFO_FPS_N(&to) = GST_VIDEO_INFO_FPS_N(&in);
    GST_VIDEO_INFO_FPS_D(&to) = GST_VIDEO_INFO_FPS_D(&in);
    GST_VIDEO_INFO_INTERLACE_MODE(&to) = GST_VIDEO_INFO_INTERLACE_MODE(&in);
    if (!converter || !gst_video_info_is_equal(&in, &converts_from)) {
      if (converter) gst_video_converter_free(converter);
      converter = gst_video_converter_new(&in, &to, nullptr);
      converts_from = in;
      if (!converter) return false;
    }
    // Read through the mapping kept for the stream's memory where there is one.
    GstBuffer* kept = mappings.readable(gst_sample_get_buffer(sample));
    GstVideoFrame source;
    const bool readable = gst_video_frame_map(&source, &in, kept ? kept : gst_sample_get_buffer(sample), GST_MAP_READ);
    if (kept) gst_buffer_unref(kept);  // the frame holds its own reference while mapped
    if (!readable) return false;
    FrameBuffer* record = out.next(frame_bytes);
    if (!record) {
      gst_video_frame_unmap(&source);
      return false;
    }
    std::copy(kFrameMark.begin(), kFrameMark.end(), record->data());
    // The frame record's own bytes, lent to the converter for this one frame.
    GstBuffer* payload = gst_buffer_new_wrapped_full(static_cast<GstMemoryFlags>(0), record->data() + kFrameMark.size(),
                                                     GST_VIDEO_INFO_SIZE(&to), 0, GST_VIDEO_INFO_SIZE(&to), nullptr,
                                                     nullptr);
    GstVideoFrame target;
    const bool mapped = gst_video_frame_map(&target, &to, payload, GST_MAP_WRITE);
    if (mapped) {
      gst_video_converter_frame(converter, &source, &target);
      gst_video_frame_unmap(&target);
    }
    gst_buffer_unref(payload);
    gst_video_frame_unmap(&source);
    if (mapped) out.show_next();
    return mapped;
  }

  // Takes the newest frame the sink holds, waiting for one until `until`. False once the sink
  // has seen the stream's end.
  bool take_frame(Clock::time_point until) {
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), std::max<gint64>(0, wait.count()));
    if (!sample) return !gst_app_sink_is_eos(GST_APP_SINK(sink));
    if (pending) gst_sample_unref(pending);
    pending = sample;
    return true;
  }

  void write_frames() {
    std::string why;
    if (out.write(header, stops()) && out.write_shown(stops())) {
      // The clock starts once the reader takes the first frame; a reader that fell behind gets
      // the frames it missed (repeats), up to a second of them.
      auto next = Clock::now() + period;
      while (!quit.load()) {
        const bool flowing = take_frame(next);
        if (auto end = stream_end(bus)) {
          why = *end;
          break;
        }
        if (!flowing) {
          why = "the stream ended";
          break;
        }
        const auto now = Clock::now();
        if (now < next) continue;
        if (now - next > std::chrono::seconds(1)) next = now;
        if (pending) {
          convert(pending);
          gst_sample_unref(std::exchange(pending, nullptr));
        }
        bool written = true;
        while (written && next <= now && !quit.load()) {
          written = out.write_shown(stops());
          next += period;
        }
        if (!written) break;
      }
    }
    if (!why.empty() && !stopping.load()) {
      logging::log(Area::App, "screen-cast stream ended: {}", why);
      if (on_end) on_end(why);
    }
    out.close();
  }

  void shut_down() {
    if (writer.joinable()) {
      writer.join();
      // The newest frame is what the screen shows now, even when no tick wrote it.
      if (pending) convert(pending);
      if (!source_key.empty() && out.shown().size() > 0) {
        std::lock_guard lock(last_picture_mutex);
        last_picture() = {source_key, width, height, std::string(out.shown().bytes())};
      }
    }
    out.close();
    // A held frame is the stream's own buffer: it goes back before the stream stops.
    if (pending) gst_sample_unref(std::exchange(pending, nullptr));
    if (pipeline) gst_element_set_state(pipeline, GST_STATE_NULL);
  }

  ~Pipeline() {
    stopping = true;
    quit = true;
    cut = true;
    shut_down();
    if (bus) gst_object_unref(bus);
    if (sink) gst_object_unref(sink);
    if (converter) gst_video_converter_free(converter);
    if (pipeline) gst_object_unref(pipeline);
  }
};

Result<std::unique_ptr<PipewireFeed>> PipewireFeed::start(const PipewireFeedOptions& options) {
  if (auto ready = init_gstreamer(); !ready) return fail(fmt::format("GStreamer could not start: {}", ready.error()));
  if (options.fps <= 0) return fail("the screen-cast stream cannot be read: no frame rate");
  auto frames = FramePipe::create();
  if (!frames) return fail(frames.error());
  std::unique_ptr<PipewireFeed> feed(new PipewireFeed());
  feed->read_fd_ = frames->read_end().release();
  feed->reader_path_ = fmt::format("/proc/{}/fd/{}", ::getpid(), feed->read_fd_);
  feed->pipeline_ = std::make_unique<Pipeline>();
  Pipeline& p = *feed->pipeline_;
  p.out = std::move(*frames);
  p.period = std::chrono::nanoseconds(1'000'000'000 / options.fps);

  // The sink keeps only the newest frame (in the stream's own format): the writer repeats or
  // skips frames to hold its rate. The frame is read where PipeWire put it, not copied first: the
  // writer holds at most two (the sink's and the one it has taken), and converts a held frame
  // within one tick of taking it.
  const std::string description = fmt::format(
      "pipewiresrc fd={} path={} ! appsink name=frames caps=video/x-raw max-buffers=1 drop=true "
      "sync=false",
      options.pipewire_fd, options.node_id);
  GError* error = nullptr;
  p.pipeline = gst_parse_launch(description.c_str(), &error);
  if (!p.pipeline || error) {
    std::string why = error ? error->message : "no pipeline";
    if (error) g_error_free(error);
    return fail(fmt::format("the screen-cast stream cannot be read: {}", why));
  }
  p.sink = gst_bin_get_by_name(GST_BIN(p.pipeline), "frames");
  p.bus = gst_element_get_bus(p.pipeline);
  if (gst_element_set_state(p.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return fail("the screen-cast stream cannot be read: the pipeline did not start");
  }

  // The first frame tells the size; an error before it is the start's failure. A still screen may
  // send no frame at all: after a while the size negotiated with the stream, or the portal's,
  // stands in, with a black frame until the screen changes. A frame whose size cannot be read (a
  // loaded machine may deliver one before the stream's format is settled) is skipped, not taken
  // for the stream's failure.
  GstSample* first = nullptr;
  std::optional<std::string> failure;
  const auto started = Clock::now();
  while (!first && !failure) {
    if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(p.sink), 100 * GST_MSECOND)) {
      GstVideoInfo info;
      if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) && GST_VIDEO_INFO_WIDTH(&info) > 0 &&
          GST_VIDEO_INFO_HEIGHT(&info) > 0) {
        first = sample;
        p.width = GST_VIDEO_INFO_WIDTH(&info);
        p.height = GST_VIDEO_INFO_HEIGHT(&info);
        break;
      }
      gst_sample_unref(sample);
    }
    if (auto end = stream_end(p.bus)) {
      failure = *end;
    } else if (Clock::now() - started >= kFirstFrameWait) {
      auto size = negotiated_size(p.pipeline);
      if (!size) size = options.size_hint;
      if (size && size->first > 0 && size->second > 0) {
        std::tie(p.width, p.height) = *size;
        break;
      }
      if (Clock::now() - started >= kFrameSizeLimit) failure = "the screen-cast stream told no frame size";
    }
  }
  if (failure) return fail(fmt::format("the screen-cast stream cannot be read: {}", *failure));
  p.size_frames();
  const bool converted = first && p.convert(first);
  if (first) gst_sample_unref(first);
  if (!converted) {
    std::lock_guard lock(last_picture_mutex);
    const LastPicture& last = last_picture();
    const bool same = !options.source_key.empty() && last.key == options.source_key && last.width == p.width &&
                      last.height == p.height;
    const std::string picture = same ? last.frame : black_frame(p.width, p.height);
    FrameBuffer* record = p.out.next(p.frame_bytes);
    if (!record || picture.size() != p.frame_bytes) return fail("the screen-cast stream cannot be read: no memory");
    std::copy(picture.begin(), picture.end(), record->data());
    p.out.show_next();
  }
  p.source_key = options.source_key;
  p.on_end = options.on_end;
  feed->width_ = static_cast<std::uint32_t>(p.width);
  feed->height_ = static_cast<std::uint32_t>(p.height);
  // The stream's size is the recording's: a later change (a window resized) is scaled to it.
  p.header = fmt::format("YUV4MPEG2 W{} H{} F{}:1 Ip A1:1 C420jpeg\n", p.width, p.height, options.fps);
  p.writer = std::thread([&p] {
    ::pthread_setname_np(::pthread_self(), "screencast-feed");
    p.write_frames();
  });
  return feed;
}

void PipewireFeed::reader_attached() {
  if (read_fd_ >= 0) ::close(std::exchange(read_fd_, -1));
}

void PipewireFeed::finish() {
  if (!pipeline_) return;
  pipeline_->stopping = true;
  pipeline_->quit = true;
  pipeline_->shut_down();
}

void PipewireFeed::stop() {
  if (!pipeline_) return;
  pipeline_->stopping = true;
  pipeline_->quit = true;
  pipeline_->cut = true;
  pipeline_->shut_down();
}

PipewireFeed::~PipewireFeed() {
  pipeline_.reset();
  reader_attached();
}

}  // namespace quorvane::capture
