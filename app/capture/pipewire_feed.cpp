#include "capture/pipewire_feed.hpp"

#include <fcntl.h>
#include <gst/gst.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "runtime/log.hpp"
#include "runtime/unique_fd.hpp"

namespace quorvane::capture {

namespace {

using logging::Area;

Status init_gstreamer() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      failure = error ? error->message : "GStreamer could not start";
      if (error) g_error_free(error);
    }
    // The reader may go at any time; its end must be an error on the write, not the process's
    // end. (The application ignores the signal already; other hosts of the recorder may not.)
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
  });
  if (!failure.empty()) return fail(failure);
  return {};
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

}  // namespace

// The GStreamer pipeline and the thread that watches its bus. An error or the end of the stream
// shuts the pipeline down and closes the pipe, so the reader finishes its file.
struct PipewireFeed::Pipeline {
  GstElement* pipeline = nullptr;
  GstElement* format = nullptr;  // the capsfilter whose caps tell the frame size
  UniqueFd write_fd;
  std::mutex mutex;  // guards shutdown
  std::atomic<bool> ended{false};
  std::atomic<bool> stopping{false};  // an end that was asked for is not reported
  std::atomic<bool> quit{false};
  std::thread watcher;

  void shut_down(std::string_view why) {
    std::lock_guard lock(mutex);
    if (ended.exchange(true)) return;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    write_fd.reset();
    if (!why.empty() && !stopping.load()) logging::log(Area::App, "screen-cast stream ended: {}", why);
  }

  void watch() {
    GstBus* bus = gst_element_get_bus(pipeline);
    while (!quit.load()) {
      GstMessage* message = gst_bus_timed_pop_filtered(
          bus, 100 * GST_MSECOND, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
      if (!message) continue;
      const bool error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
      const std::string why = error ? message_text(message) : std::string();
      gst_message_unref(message);
      shut_down(why);
    }
    gst_object_unref(bus);
  }

  ~Pipeline() {
    shut_down("");
    quit = true;
    if (watcher.joinable()) watcher.join();
    if (format) gst_object_unref(format);
    if (pipeline) gst_object_unref(pipeline);
  }
};

Result<std::unique_ptr<PipewireFeed>> PipewireFeed::start(const PipewireFeedOptions& options) {
  if (auto ready = init_gstreamer(); !ready) return fail(fmt::format("GStreamer could not start: {}", ready.error()));
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail("no pipe for the screen-cast stream");
  std::unique_ptr<PipewireFeed> feed(new PipewireFeed());
  feed->read_fd_ = ends[0];
  feed->reader_path_ = fmt::format("/proc/{}/fd/{}", ::getpid(), ends[0]);
  feed->pipeline_ = std::make_unique<Pipeline>();
  Pipeline& p = *feed->pipeline_;
  p.write_fd.reset(ends[1]);

  // keepalive-time repeats the last frame while the screen is still; videorate turns what
  // arrives into a steady rate.
  const std::string description = fmt::format(
      "pipewiresrc fd={} path={} do-timestamp=true keepalive-time=100 always-copy=true ! videorate ! videoconvert ! "
      "capsfilter name=format caps=video/x-raw,format=I420,framerate={}/1 ! y4menc ! fdsink fd={} sync=false",
      options.pipewire_fd, options.node_id, options.fps, p.write_fd.get());
  GError* error = nullptr;
  p.pipeline = gst_parse_launch(description.c_str(), &error);
  if (!p.pipeline || error) {
    std::string why = error ? error->message : "no pipeline";
    if (error) g_error_free(error);
    return fail(fmt::format("the screen-cast stream cannot be read: {}", why));
  }
  p.format = gst_bin_get_by_name(GST_BIN(p.pipeline), "format");
  if (gst_element_set_state(p.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return fail("the screen-cast stream cannot be read: the pipeline did not start");
  }

  // Wait for the first frame's size; an error before it is the start's failure.
  GstBus* bus = gst_element_get_bus(p.pipeline);
  GstPad* pad = gst_element_get_static_pad(p.format, "src");
  std::optional<std::string> failure;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (feed->width_ == 0 && !failure) {
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      int w = 0, h = 0;
      if (gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &h) && w > 0 && h > 0) {
        feed->width_ = static_cast<std::uint32_t>(w);
        feed->height_ = static_cast<std::uint32_t>(h);
      }
      gst_caps_unref(caps);
      if (feed->width_ != 0) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      failure = "the screen-cast stream sent no frame";
      break;
    }
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, 20 * GST_MSECOND, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    if (message) {
      failure = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR ? message_text(message)
                                                              : std::string("the screen-cast stream ended at once");
      gst_message_unref(message);
    }
  }
  gst_object_unref(pad);
  gst_object_unref(bus);
  if (failure) return fail(fmt::format("the screen-cast stream cannot be read: {}", *failure));
  p.watcher = std::thread([&p] { p.watch(); });
  return feed;
}

void PipewireFeed::reader_attached() {
  if (read_fd_ >= 0) ::close(std::exchange(read_fd_, -1));
}

void PipewireFeed::finish() {
  if (!pipeline_ || pipeline_->ended.load()) return;
  pipeline_->stopping = true;
  gst_element_send_event(pipeline_->pipeline, gst_event_new_eos());
  // The watcher closes the pipe once the end has gone through; a stalled stream is cut.
  for (int i = 0; i < 100 && !pipeline_->ended.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pipeline_->shut_down("");
}

void PipewireFeed::stop() {
  if (!pipeline_) return;
  pipeline_->stopping = true;
  pipeline_->shut_down("");
}

PipewireFeed::~PipewireFeed() {
  pipeline_.reset();
  reader_attached();
}

}  // namespace quorvane::capture
