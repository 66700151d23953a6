#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "capture/capture_source.hpp"
#include "capture/capture_sources.hpp"
#include "capture/ffmpeg_args.hpp"
#include "capture/mic_choice.hpp"
#include "capture/recorder.hpp"
#include "capture/screen_feed.hpp"
#include "capture/screen_launch.hpp"
#include "capture/wayland_sources.hpp"
#include "capture/window_redirect.hpp"
#include "capture/compositing.hpp"
#include "runtime/log.hpp"

namespace quorvane::capture {

namespace {

using logging::Area;

double finite_fraction(double value) { return std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0; }

Rect display_rect(const Display& display) {
  return {static_cast<double>(display.x), static_cast<double>(display.y), static_cast<double>(display.width),
          static_cast<double>(display.height)};
}

// The display that holds the window's centre, else the first.
const Display* display_of_window(const std::vector<Display>& displays, const RawWindow& window) {
  const double cx = window.x + window.width / 2.0, cy = window.y + window.height / 2.0;
  for (const Display& d : displays) {
    if (cx >= d.x && cx < d.x + static_cast<double>(d.width) && cy >= d.y && cy < d.y + static_cast<double>(d.height)) {
      return &d;
    }
  }
  return displays.empty() ? nullptr : &displays.front();
}

// What is recorded: on the X server, a source followed at every frame; with the capture switch,
// ffmpeg's input arguments of a synthetic picture.
struct Grab {
  std::optional<PictureSource> source;
  std::vector<std::string> input;
  std::uint32_t width = 0, height = 0;  // pixel size to scale to
  ScreenInfo info;
  std::shared_ptr<WindowRedirect> redirect;
};

Result<Grab> resolve(const ScreenStart& start) {
  if (std::holds_alternative<CameraTarget>(start.target)) {
    return fail("camera capture does not use the x11grab screen backend");
  }
  if (std::holds_alternative<AudioTarget>(start.target)) {
    return fail("audio capture does not use the x11grab screen backend");
  }
  auto displays = current_displays();
  if (!displays) return fail(fmt::format("shareable content lookup failed: {}", displays.error()));
  const bool synthetic = capture_is_synthetic();
  Grab grab;

  if (const auto* window_target = std::get_if<WindowTarget>(&start.target)) {
    auto window = current_window(window_target->window_id);
    if (!window) return fail(fmt::format("shareable content lookup failed: {}", window.error()));
    if (!*window) {
      return fail(fmt::format("window {} not found (it may have closed) — re-run list_windows", window_target->window_id));
    }
    const RawWindow& w = **window;
    std::tie(grab.width, grab.height) = scale_to_long_edge(w.width, w.height);
    grab.info.label = fmt::format("window {} \"{}\"", w.id, w.title);
    grab.info.recorded = {static_cast<double>(w.x), static_cast<double>(w.y), static_cast<double>(w.width),
                          static_cast<double>(w.height)};
    if (const Display* d = display_of_window(*displays, w)) {
      grab.info.display_found = true;
      grab.info.display_id = d->id;
      grab.info.display = display_rect(*d);
    } else {
      grab.info.display = grab.info.recorded;
    }
    grab.info.window_title = w.title;
    if (w.pid) grab.info.window_pid = *w.pid;
    grab.info.window_bundle_id = w.bundle_id;
    grab.source = PictureSource{w.id, 0, std::nullopt};
    // Without a compositing manager nothing keeps the covered parts of the window: it is
    // redirected off-screen for the recording, so reading it reads its own picture.
    if (!synthetic && !screen_composited()) {
      if (auto redirect = WindowRedirect::start(w.id)) {
        grab.redirect = std::move(*redirect);
        logging::log(Area::App, "window {}: redirected off-screen for the recording (no compositing manager)", w.id);
      } else {
        logging::log(Area::App,
                     "window {}: cannot be redirected off-screen ({}): what other windows cover of it records black",
                     w.id, redirect.error());
      }
    }
    return grab;
  }

  std::optional<std::uint32_t> wanted;
  if (const auto* d = std::get_if<DisplayTarget>(&start.target)) wanted = d->display_id;
  if (const auto* r = std::get_if<RegionTarget>(&start.target)) wanted = r->display_id;
  const Display* display = nullptr;
  if (wanted) {
    auto found = std::ranges::find_if(*displays, [&](const Display& d) { return d.id == *wanted; });
    if (found == displays->end()) return fail(fmt::format("display {} not found — re-run list_displays", *wanted));
    display = &*found;
  } else if (!displays->empty()) {
    display = &displays->front();
  } else {
    return fail("no displays available for recording");
  }
  grab.info.display_found = true;
  grab.info.display_id = display->id;
  grab.info.display = display_rect(*display);

  Rect area{0, 0, static_cast<double>(display->width), static_cast<double>(display->height)};
  if (const auto* region = std::get_if<RegionTarget>(&start.target)) {
    auto cut = region_in_display(*region, display->width, display->height);
    if (!cut) return fail("recording region is too small");
    area = *cut;
    grab.info.label = fmt::format("display {} region {}x{}", display->id, area.width, area.height);
  } else {
    grab.info.label = fmt::format("display {}", display->id);
    grab.info.full_display = true;
  }
  const auto area_w = static_cast<std::uint32_t>(area.width), area_h = static_cast<std::uint32_t>(area.height);
  std::tie(grab.width, grab.height) = scale_to_long_edge(area_w, area_h);
  grab.info.recorded = {display->x + area.x, display->y + area.y, area.width, area.height};
  if (synthetic) {
    grab.input = {"-re", "-f", "lavfi", "-i", fmt::format("testsrc2=size={}x{}:rate=24", area_w, area_h)};
  } else {
    std::optional<RegionTarget> region;
    if (const auto* r = std::get_if<RegionTarget>(&start.target)) region = *r;
    grab.source = PictureSource{std::nullopt, display->id, region};
  }
  return grab;
}

}  // namespace

std::optional<Rect> region_in_display(const RegionTarget& region, std::uint32_t display_width,
                                      std::uint32_t display_height) {
  const double W = display_width, H = display_height;
  const double x = std::floor(finite_fraction(region.x) * W);
  const double y = std::floor(finite_fraction(region.y) * H);
  const double width = std::max(0.0, std::min(std::floor(finite_fraction(region.width) * W), W - x));
  const double height = std::max(0.0, std::min(std::floor(finite_fraction(region.height) * H), H - y));
  if (width < 2 || height < 2) return std::nullopt;
  return Rect{x, y, width, height};
}

namespace {

// The X server's picture and the sound, taken here on one clock and fed to the encoder.
Result<Recorder> start_x11_recording(const ScreenStart& start, Grab grab) {
  if (start.pinned_size) std::tie(grab.width, grab.height) = *start.pinned_size;
  auto shared = std::make_shared<RecorderShared>();
  std::weak_ptr<RecorderShared> weak = shared;
  ScreenFeedOptions options;
  options.source = *grab.source;
  options.width = grab.width;
  options.height = grab.height;
  options.fps = 24;
  options.system_audio = start.system_audio;
  if (start.capture_mic) {
    auto mic = preferred_mic_name();
    if (mic) logging::log(Area::App, "microphone pinned to {} ({})", mic->name, mic->id);
    options.microphone = mic ? std::optional<std::string>(mic->id) : std::nullopt;
  }
  options.on_gone = [weak](const std::string& reason) {
    if (auto s = weak.lock()) s->stream_end.end(reason);
  };
  options.on_gap = [weak](const Stall& stall) {
    if (auto s = weak.lock()) s->stalls.add(stall);
  };
  options.on_moved = [weak] {
    if (auto s = weak.lock()) s->moves.moved();
  };
  // The file's time zero is the first picture's moment, for the picture and the sound alike.
  options.on_zero = [weak](std::uint64_t zero_ns) {
    if (auto s = weak.lock()) {
      s->first_frame_ns = zero_ns;
      s->first_sample_ns = zero_ns;
    }
  };
  auto feed = ScreenFeed::start(std::move(options));
  if (!feed) return fail(fmt::format("capture start failed: {}", feed.error()));

  FfmpegArgs args;
  // A few frames of room: the encoder's start is taken up by the queue, not by held pictures.
  args.add_input({"-thread_queue_size", "16", "-f", "yuv4mpegpipe", "-i", (*feed)->picture_path()});
  std::vector<std::string> sounds;
  // Raw sound needs no probing: without these limits ffmpeg reads a second of it before it
  // starts, while the picture waits, and the first picture is held for that second.
  for (const auto& path : (*feed)->sound_paths()) {
    sounds.push_back(args.add_input({"-thread_queue_size", "64", "-probesize", "32", "-analyzeduration", "0", "-f",
                                     "f32le", "-ar", std::to_string(kScreenSoundRate), "-ac",
                                     std::to_string(kScreenSoundChannels), "-i", path}));
  }
  std::string graph = "[0:v]format=yuv420p[v]";
  args.map("[v]");
  if (sounds.size() == 2) {
    graph += fmt::format(";[{}][{}]amix=inputs=2:duration=longest[a]", sounds[0], sounds[1]);
    args.map("[a]");
  } else if (sounds.size() == 1) {
    args.map(sounds[0]);
  }
  args.filter_complex(graph);
  args.video_h264(24);
  if (!sounds.empty()) args.audio_aac(2);
  args.fragmented_output("mp4", start.path);
  auto capture = FfmpegCapture::start({.args = args.take(), .output = start.path, .shared = shared});
  if (!capture) {
    (*feed)->stop();
    return fail(fmt::format("capture start failed: {}", capture.error()));
  }
  logging::log(Area::App, "recording started: {} {}x{} @ {}fps, mic={} system_audio={} → {}", grab.info.label,
               grab.width, grab.height, 24, start.capture_mic, start.system_audio, start.path.string());
  Recorder recorder;
  recorder.kind = RecorderKind::Screen;
  recorder.finalize = (*capture)->finalize_signal();
  recorder.shared = shared;
  recorder.capture = std::move(*capture);
  recorder.feed = std::move(*feed);
  recorder.path = start.path;
  recorder.width = grab.width;
  recorder.height = grab.height;
  recorder.screen = std::move(grab.info);
  recorder.window_redirect = std::move(grab.redirect);
  return recorder;
}

}  // namespace

Result<Recorder> start_screen_recording(const ScreenStart& start) {
  if (!capture_is_synthetic() && wayland_capture()) return start_portal_screen_recording(start);
  auto grab = resolve(start);
  if (!grab) return fail(grab.error());
  if (grab->source) return start_x11_recording(start, std::move(*grab));
  return launch_screen_ffmpeg(start, {std::move(grab->input), "", grab->width, grab->height, std::move(grab->info),
                                      false, std::move(grab->redirect)});
}

Result<Recorder> launch_screen_ffmpeg(const ScreenStart& start, ScreenPicture picture) {
  if (start.pinned_size) std::tie(picture.width, picture.height) = *start.pinned_size;

  FfmpegArgs args;
  args.add_input(picture.input);
  std::vector<std::string> audio_inputs;
  if (start.system_audio) audio_inputs.push_back(args.add_input(system_audio_input()));
  if (start.capture_mic) {
    auto mic = capture_is_synthetic() ? std::nullopt : preferred_mic_name();
    if (mic) logging::log(Area::App, "microphone pinned to {} ({})", mic->name, mic->id);
    audio_inputs.push_back(args.add_input(microphone_input(mic)));
  }

  // A grabbed screen and the sound server both stamp with the wall clock, but ffmpeg starts each
  // input's time at that input's own first stamp, and the sound server's inputs open after the
  // picture's (seconds later on a busy machine). The sound would lead the picture by that much,
  // and the output, waiting on the late sound, would hold the picture back until its grabber
  // stalled and the frames it still held were lost at the stop. So every input keeps its stamps,
  // less one origin taken now; the sound is padded with silence back to it.
  std::optional<std::uint64_t> origin_ns;
  std::string shift_video, shift_audio;
  if (picture.wall_clock) {
    const auto wall = std::chrono::system_clock::now();
    origin_ns = monotonic_ns();
    const double origin_s = std::chrono::duration<double>(wall.time_since_epoch()).count();
    shift_video = fmt::format("setpts=PTS-{:.6f}/TB,", origin_s);
    shift_audio = fmt::format("asetpts=PTS-{:.6f}/TB,aresample=async=1:first_pts=0", origin_s);
    args.keep_input_clocks();
  }
  std::string graph = fmt::format("[0:v]{}{}scale={}:{},format=yuv420p[v]", shift_video,
                                  picture.crop.empty() ? std::string() : picture.crop + ",", picture.width,
                                  picture.height);
  args.map("[v]");
  if (origin_ns) {
    // Each sound joins the shared timeline before it is mixed or mapped.
    for (std::size_t i = 0; i < audio_inputs.size(); ++i) {
      const std::string label = audio_inputs.size() == 1 ? std::string("a") : fmt::format("s{}", i);
      graph += fmt::format(";[{}]{}[{}]", audio_inputs[i], shift_audio, label);
      audio_inputs[i] = label;
    }
  }
  if (audio_inputs.size() == 2) {
    graph += fmt::format(";[{}][{}]amix=inputs=2:duration=longest[a]", audio_inputs[0], audio_inputs[1]);
    args.map("[a]");
  } else if (audio_inputs.size() == 1) {
    args.map(origin_ns ? std::string("[a]") : audio_inputs[0]);
  }
  args.filter_complex(graph);
  args.video_h264(24);
  if (!audio_inputs.empty()) args.audio_aac(2);
  args.fragmented_output("mp4", start.path);

  auto capture = FfmpegCapture::start({.args = args.take(),
                                       .output = start.path,
                                       .timeline_origin_ns = origin_ns.value_or(0),
                                       .timeline_fps = origin_ns ? 24 : 0});
  if (!capture) return fail(fmt::format("capture start failed: {}", capture.error()));
  logging::log(Area::App, "recording started: {} {}x{} @ {}fps, mic={} system_audio={} → {}", picture.info.label,
               picture.width, picture.height, 24, start.capture_mic, start.system_audio, start.path.string());
  Recorder recorder;
  recorder.kind = RecorderKind::Screen;
  recorder.finalize = (*capture)->finalize_signal();
  recorder.shared = (*capture)->shared();
  recorder.capture = std::move(*capture);
  recorder.path = start.path;
  recorder.width = picture.width;
  recorder.height = picture.height;
  recorder.screen = std::move(picture.info);
  recorder.window_redirect = std::move(picture.redirect);
  return recorder;
}

}  // namespace quorvane::capture
