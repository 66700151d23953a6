/*
 * Runs the life of a recording from request to live state, and answers questions about it. A start
 * passes the platform check, the screen-sharing dialog and the countdown, then launch starts the
 * recorders and fills the live slot; after that the state is announced, the frame shown and the
 * watchers started. The live slot is guarded by the state mutex, the countdown's controls by a
 * mutex of their own, and atomic flags keep two countdowns or two launches from overlapping.
 * Status, the extension's view and incoming devtools events all read the same slot.
 */
#include "recording/recording_session.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "capture/capture_source.hpp"
#include "capture/capture_sources.hpp"
#include "commands/screen_portal.hpp"
#include "devtools/capture_signal.hpp"
#include "finish/deferred_watcher.hpp"
#include "finish/working_folder.hpp"
#include "recording/recording_overlays.hpp"
#include "recording/session_helpers.hpp"
#include "runtime/find_tool.hpp"
#include "runtime/log.hpp"
#include "runtime/media_file_checks.hpp"
#include "runtime/subprocess.hpp"

namespace quorvane::recording {

namespace {

using Json = nlohmann::ordered_json;
using logging::Area;

bool is_screen(const capture::Recorder& recorder) { return recorder.kind == capture::RecorderKind::Screen; }

// Turns an exception into a failed result naming the task, so callers handle one kind of error.
// The work must return a type that fail() converts to.
template <class F>
auto guarded(std::string_view task, F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (...) {
    return fail(fmt::format("{} task panicked: {}", task, what_of(std::current_exception())));
  }
}

}  // namespace

bool is_chromium_browser(std::string_view owner_id) {
  // Chromium started with its own profile folder names its windows "chromium (/that/folder)":
  // the program is the part before the folder.
  if (const auto folder = owner_id.find(" ("); folder != std::string_view::npos && owner_id.ends_with(')')) {
    // "chromium (/home/me/profile)" becomes "chromium". Without the closing bracket at the end the
    // name is left whole.
    owner_id = owner_id.substr(0, folder);
  }
  std::string id(owner_id);
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char may hold for non-ASCII bytes.
  for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Entries must be lower case, since the name is lowered before an exact comparison.
  static constexpr std::string_view kBrowsers[] = {
      "com.google.chrome", "com.brave.browser", "com.microsoft.edgemac", "org.chromium.chromium",
      "company.thebrowser.browser", "google-chrome", "google-chrome-beta", "google-chrome-unstable", "chromium",
      "chromium-browser", "brave-browser", "microsoft-edge", "microsoft-edge-beta", "microsoft-edge-dev"};
  for (auto browser : kBrowsers) {
    if (id == browser) return true;
  }
  // The trailing dot admits channel names such as "com.google.chrome.beta" but not a longer word
  // that merely begins the same way.
  return id.starts_with("com.google.chrome.");
}

RecordingSession::RecordingSession(shell::Shell& app, TaskRuntime& runtime, Clock& clock,
                                   std::shared_ptr<core::Store> store,
                                   std::shared_ptr<finish::FinishesInFlight> finishing, SessionOptions options)
    : app_(app),
      runtime_(runtime),
      clock_(clock),
      store_(std::move(store)),
      finishing_(std::move(finishing)),
      options_(std::move(options)) {}

// The listeners hold only a weak reference, so a session that ends with the shell needs no
// unlisten here (the shell may already be half gone).
RecordingSession::~RecordingSession() { quit_.request_stop(); }

// Call it after a shared_ptr owns the session: before that weak_from_this is empty and the
// listeners would do nothing. Call it once, too, as a second set of listeners would flip "toggle"
// twice for each event and so cancel the pause.
void RecordingSession::attach() {
  std::weak_ptr<RecordingSession> weak = weak_from_this();
  // run_countdown waits for this flag before it shows the first number.
  listeners_.push_back(app_.listen("countdown:ready", [weak](const nlohmann::json&) {
    if (auto self = weak.lock()) self->state_.countdown_ready = true;
  }));
  listeners_.push_back(app_.listen("countdown:action", [weak](const nlohmann::json& payload) {
    auto self = weak.lock();
    // A payload that is not an object, or whose action is missing or not a string, is ignored.
    if (!self || !payload.is_object()) return;
    auto action = payload.find("action");
    if (action == payload.end() || !action->is_string()) return;
    const auto& text = action->get_ref<const std::string&>();
    // Guards the controls against run_countdown, which copies them under the same mutex. Actions
    // that arrive between countdowns are wiped when the next one resets the controls.
    std::lock_guard lock(self->state_.countdown_mutex);
    if (text == "skip") self->state_.countdown.skip = true;
    if (text == "toggle") self->state_.countdown.paused = !self->state_.countdown.paused;
    if (text == "cancel") self->state_.countdown.cancelled = true;
  }));
}

namespace {

// Why the screen cannot be read: in a Wayland session only the portal can, whatever $DISPLAY says.
std::string unsupported_reason(const char* what) {
  if (commands::wayland_session() && !capture::capture_is_synthetic()) return capture::no_screen_cast_portal();
  return fmt::format("{} requires an X11 display or the desktop's screen-cast portal", what);
}

}  // namespace

// The stop request comes first so that a countdown in progress ends. The exchange empties the
// list, so calling this again unlistens nothing twice.
void RecordingSession::shutdown() {
  quit_.request_stop();
  for (auto id : std::exchange(listeners_, {})) app_.unlisten(id);
}

bool RecordingSession::is_idle() { return !state_.capture_starting.load() && !state_.is_recording_active(); }

bool RecordingSession::screen_supported() {
  if (options_.screen_supported) return options_.screen_supported();
  // The probes run once for the session's life and their answers are kept, so a display that
  // appears later is not noticed. Other callers wait here until the first has finished.
  std::call_once(probes_once_, [this] {
    const char* display = std::getenv("DISPLAY");
    // In a Wayland session $DISPLAY is XWayland, which shows none of the user's windows.
    screen_supported_ = capture::capture_is_synthetic() || commands::wayland_screen_portal() ||
                        (display && *display && !commands::wayland_session());
    // Without a readable screen the ffmpeg probe is skipped.
    if (!screen_supported_) return;
    SubprocessOptions probe;
    probe.program = find_tool("ffmpeg");
    probe.args = {"-version"};
    // Bounds the wait, since the first caller and those queued behind it are held until the probe
    // ends.
    probe.time_limit = std::chrono::seconds(10);
    auto ran = run(std::move(probe));
    ffmpeg_usable_ = ran && ran->exit_code == 0;
  });
  return screen_supported_;
}

bool RecordingSession::ffmpeg_usable() {
  if (options_.ffmpeg_usable) return options_.ffmpeg_usable();
  // The order matters: unless an option replaces it, screen_supported() runs the probe that sets
  // ffmpeg_usable_.
  return screen_supported() && ffmpeg_usable_;
}

// Gives the date and time that name a recording, with dots where a clock has colons: seven minutes
// and nine seconds past two in the afternoon ends in "14.07.09". The result is 19 characters, well
// inside the buffer.
std::string RecordingSession::local_timestamp() const {
  if (options_.local_timestamp) return options_.local_timestamp();
  const std::time_t now = std::chrono::system_clock::to_time_t(clock_.wall_now());
  std::tm local{};
  // localtime_r fills the caller's own struct, so threads do not share a static one.
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H.%M.%S", &local);
  return text;
}

// --- state and status -------------------------------------------------------------------------

Json RecordingSession::status() {
  // The support check, permissions and window check run before the state mutex is taken, as the
  // first probe may run a program and would hold up everyone who needs the live state.
  const bool supported = screen_supported();
  Json out;
  out["supported"] = supported;
  out["reason"] = supported ? Json(nullptr) : Json(unsupported_reason("screen recording"));
  const auto permissions = options_.permissions();
  out["permitted"] = permissions.screen;
  out["cameraPermitted"] = permissions.camera;
  out["micPermitted"] = permissions.mic;
  out["windowsRecordable"] = supported && options_.windows_recordable();
  // Held to the end so that the recording fields describe one moment.
  std::lock_guard lock(state_.mutex);
  const auto& live = state_.live;
  out["recording"] = live.has_value();
  out["paused"] = live && live->paused();
  out["starting"] = live && live->starting();
  out["canPause"] = supported && ffmpeg_usable();
  out["elapsedMs"] = live ? Json(whole_ms(live->elapsed(clock_.now()))) : Json(nullptr);
  out["target"] = live ? target_json(live->target, live->camera_id) : Json(nullptr);
  out["captureDevtools"] = live && live->devtools.has_value();
  return out;
}

// The smaller view for the browser extension. "devtools" stays null unless this recording keeps a
// devtools log; otherwise it carries the session token, which ingest_live_devtools asks back with
// each batch.
nlohmann::json RecordingSession::extension_state() {
  std::lock_guard lock(state_.mutex);
  const auto& live = state_.live;
  nlohmann::json out;
  out["recording"] = live.has_value();
  out["paused"] = live && live->paused();
  out["elapsedMs"] = live ? nlohmann::json(whole_ms(live->elapsed(clock_.now()))) : nlohmann::json(nullptr);
  out["target"] = live ? nlohmann::json(target_json(live->target, live->camera_id)) : nlohmann::json(nullptr);
  out["devtools"] = nullptr;
  if (live && live->devtools) {
    const auto& session = *live->devtools;
    const auto& target = session.target;
    out["devtools"] = {
        {"anchorWallMs", session.anchor_wall_ms},
        {"sessionToken", session.token},
        {"target",
         {{"bundleId", target.bundle_id ? nlohmann::json(*target.bundle_id) : nlohmann::json(nullptr)},
          {"pid", target.pid ? nlohmann::json(*target.pid) : nlohmann::json(nullptr)},
          {"title", target.title}}}};
  }
  return out;
}

std::optional<devtools::BatchCounts> RecordingSession::ingest_live_devtools(std::string_view token,
                                                                            std::vector<devtools::TimedEvent>& events) {
  std::lock_guard lock(state_.mutex);
  // No recording, no devtools log and a token from another session all end the same way, so a late
  // batch from an earlier recording cannot enter this one. The events are left untouched then;
  // after a match they are handed over and the caller must not rely on them.
  if (!state_.live || !state_.live->devtools || state_.live->devtools->token != token) return std::nullopt;
  return devtools::ingest_devtools_batch(*state_.live->devtools, std::move(events));
}

std::uint64_t RecordingSession::wall_ms() const { return devtools::wall_ms(clock_); }

// Locks the state mutex itself, so callers must have released it. The event and the extension's
// signal go out even when no overlays are registered.
void RecordingSession::emit_capture_state(bool recording, bool paused, bool starting) {
  (void)app_.emit_all("capture:state", {{"recording", recording}, {"paused", paused}, {"starting", starting}});
  // The browser extension's long poll answers at once.
  devtools::capture_signal().bump();
  auto overlays = app_.state().get<RecordingOverlays>();
  if (!overlays) return;
  if (!recording) {
    overlays->hide_controls();
    overlays->hide_frame();
    return;
  }
  // The target is copied so that the overlay calls run without the mutex.
  std::optional<capture::CaptureTarget> target;
  {
    std::lock_guard lock(state_.mutex);
    if (state_.live) target = state_.live->target;
  }
  // If the recording has ended since the caller's change, an audio target stands in, so the bar
  // still gets a valid one.
  overlays->show_controls(target.value_or(capture::CaptureTarget{capture::AudioTarget{}}));
  // Only the paused mode is set here; start and resume call show_frame_for afterwards, which
  // brings the frame back in recording mode.
  if (paused) overlays->set_frame_mode("paused");
}

void RecordingSession::show_frame_for(const capture::CaptureTarget& target) {
  auto overlays = app_.state().get<RecordingOverlays>();
  if (overlays) overlays->show_frame(target);
}

// --- start ------------------------------------------------------------------------------------

Status RecordingSession::check_platform(const StartRequest& request) {
  const auto permissions = options_.permissions();
  switch (request.mode) {
    case Mode::Display:
    case Mode::Window:
      if (!screen_supported()) return fail(unsupported_reason("screen recording"));
      if (!permissions.screen) {
        return fail(
            "the screen can't be recorded: neither an X display nor the desktop's screen-cast portal can be read in "
            "this session");
      }
      return {};
    case Mode::Camera:
      // The synthetic source stands in for the camera: no device is opened.
      if (!permissions.camera && !capture::capture_is_synthetic()) {
        return fail(
            "no camera to record: no camera device (/dev/video*) can be opened by this user; plug one in, or add "
            "yourself to the 'video' group");
      }
      return {};
    case Mode::Audio:
      if (request.system_audio) {
        if (!screen_supported()) return fail(unsupported_reason("system-audio recording"));
        if (!permissions.screen) {
          return fail(
              "system audio can't be recorded: neither an X display nor the desktop's screen-cast portal can be read "
              "in this session");
        }
      }
      // A missing microphone refuses audio starts only; a screen or camera start that asks for one
      // passes this check.
      if (request.mic && !permissions.mic) {
        return fail(
            "no microphone to record: the sound server has no input source; plug one in or choose an input in your "
            "sound settings");
      }
      return {};
  }
  return {};
}

// Returns success when the count ends or is skipped, and failure when it is cancelled or the
// session is stopping. It sleeps in small steps so that a button press takes effect within about
// one step.
Status RecordingSession::run_countdown(const std::string& label, const capture::CaptureTarget& target) {
  bool idle = false;
  // Controls, ready flag and face are shared by the whole session, so a second countdown is
  // refused rather than queued.
  if (!state_.countdown_running.compare_exchange_strong(idle, true)) return fail("a countdown is already running");
  {
    std::lock_guard lock(state_.countdown_mutex);
    state_.countdown = {};
  }
  // Cleared before the face is shown: a report left from the last count would end the wait early,
  // and clearing it later could lose this face's own report.
  state_.countdown_ready = false;
  const auto step = options_.timings.countdown_step;
  const auto stop = quit_.get_token();
  // Each look works on a copy, so the mutex is not held while sleeping or sending events.
  auto control = [this] {
    std::lock_guard lock(state_.countdown_mutex);
    return state_.countdown;
  };

  (void)app_.emit_all("capture:preroll", {{"active", true}, {"label", label}});
  auto overlays = app_.state().get<RecordingOverlays>();
  // The count waits for its face to be painted, so that its first number is seen; a face that
  // cannot say so (none shown, headless, its page not loading) is not waited for.
  const bool face = overlays && overlays->show_countdown && overlays->show_countdown(target);
  // Dereferences overlays without a test; the loop calls it only when a face was shown, which
  // implies overlays exist.
  auto face_can_report = [&] { return !overlays->countdown_can_report || overlays->countdown_can_report(); };
  const auto began = clock_.now();
  Clock::duration slept{0};
  bool lost = false;
  // The limit is measured in steps slept: with a 50 ms step and a 2 s limit, the count goes on
  // after 40 sleeps without a report.
  while (face && !state_.countdown_ready && slept < options_.timings.ready_limit) {
    // A stop request ends this wait, and the count below then meets the same stop token.
    if (!clock_.sleep_for(step, stop)) break;
    slept += step;
    // The flag is read again so that a face that reported during the sleep is not taken for lost.
    if (!state_.countdown_ready && !face_can_report()) {
      lost = true;
      break;
    }
  }
  if (!face) {
    logging::log(Area::App, "countdown: no face to wait for, counting at once");
  } else {
    logging::log(Area::App, "countdown: face {} after {}ms",
                 state_.countdown_ready ? "painted"
                 : lost                 ? "lost (its page stopped), counting blind"
                                        : "NEVER reported, counting blind",
                 whole_ms(clock_.now() - began));
  }

  // Wrapped in a lambda so that the early returns still reach the clean-up below it.
  auto outcome = [&]() -> Status {
    // Catches a cancel pressed while the face was loading, before any number is sent.
    if (control().cancelled) return fail("countdown cancelled");
    for (int n = 3; n >= 1; --n) {
      bool sent_paused = false;
      (void)app_.emit_all("countdown:tick", {{"n", n}, {"label", label}, {"paused", false}});
      Clock::duration remaining = std::chrono::seconds(1);
      while (remaining > Clock::duration::zero()) {
        if (!clock_.sleep_for(step, stop)) return fail("countdown cancelled");
        const auto now = control();
        // Cancel is tested before skip, so it wins when both are set. Skip ends the whole count,
        // not just the current number.
        if (now.cancelled) return fail("countdown cancelled");
        if (now.skip) return {};
        // A tick is sent again only when the pause state changes, not at each step.
        if (now.paused != sent_paused) {
          sent_paused = now.paused;
          (void)app_.emit_all("countdown:tick", {{"n", n}, {"label", label}, {"paused", sent_paused}});
        }
        // Paused steps use up no time. The maximum stops the remainder at zero: with a 300 ms step
        // it runs 1000, 700, 400, 100, 0.
        if (!now.paused) remaining = std::max(Clock::duration::zero(), remaining - step);
      }
    }
    return {};
  }();

  if (overlays) overlays->hide_countdown();
  (void)app_.emit_all("capture:preroll", {{"active", false}, {"cancelled", !outcome}});
  // Cleared last, so that a new countdown cannot show its face just before this one hides it.
  state_.countdown_running = false;
  return outcome;
}

// The name grows with the arguments: "S.mp4" for the first segment, "S (part 2).mp4" for a later
// one, "S (part 2 attempt 1).mp4" with an attempt. An attempt without a part is ignored, and the
// extension is passed without its dot.
fs::path RecordingSession::segment_path(const fs::path& folder, const std::string& stem, const std::string& extension,
                                        std::optional<std::size_t> part, std::optional<std::uint64_t> attempt) const {
  if (!part) return folder / fmt::format("{}.{}", stem, extension);
  if (!attempt) return folder / fmt::format("{} (part {}).{}", stem, *part, extension);
  return folder / fmt::format("{} (part {} attempt {}).{}", stem, *part, *attempt, extension);
}

namespace {

// The target with the display the person chose in the screen-sharing dialog.
capture::CaptureTarget on_display(capture::CaptureTarget target, std::uint32_t display) {
  if (auto* d = std::get_if<capture::DisplayTarget>(&target)) d->display_id = display;
  if (auto* r = std::get_if<capture::RegionTarget>(&target)) r->display_id = display;
  return target;
}

}  // namespace

// The order is platform check, dialog, countdown, launch. Each can end the start with its own
// error, and nothing is written to the captures folder before launch.
Status RecordingSession::start(const StartRequest& asked) {
  // A start asked while a recording runs (a second press queued behind the first) must not count
  // down beside it: stopping that recording during the count would let this one start after it.
  if (state_.is_recording_active()) return fail("already recording");
  if (auto platform = check_platform(asked); !platform) return platform;
  // The desktop's screen-sharing dialog comes first, so the count never runs down to it; its
  // refusal is this start's error.
  StartRequest request = asked;
  std::shared_ptr<capture::PortalGrant> grant;
  if (options_.backends.prepare_screen) {
    auto prepared = guarded("capture start", [&] { return options_.backends.prepare_screen(request.target); });
    if (!prepared) {
      logging::log(Area::App, "capture start failed: {}", prepared.error());
      return fail(prepared.error());
    }
    // Success may still bring no grant; the target then stays as asked.
    grant = std::move(*prepared);
    if (grant) {
      // The chosen display replaces the asked one in the copy, so the countdown, the recorder and
      // the frame all use the same screen.
      if (auto chosen = capture::granted_display(*grant)) request.target = on_display(request.target, *chosen);
    }
  }
  if (auto counted = run_countdown(request.label, request.target); !counted) return counted;

  bool idle = false;
  // Claimed after the count, not before it, and released as soon as launch returns. Resume claims
  // the same flag.
  if (!state_.capture_starting.compare_exchange_strong(idle, true)) return fail("a recording is already starting");
  auto launched = launch(request, std::move(grant));
  state_.capture_starting = false;
  if (!launched) return fail(launched.error());
  // For a screen the third value is true: its recorder has started but its clock is not running
  // yet.
  emit_capture_state(true, false, is_screen(**launched));
  show_frame_for(request.target);
  start_watchers(*launched);
  return {};
}

// Starts the recorders and fills the live slot, or removes the recording files it made and fails.
// The slot is tested at both ends, because the mutex is not held while the recorders start.
Result<std::shared_ptr<capture::Recorder>> RecordingSession::launch(const StartRequest& request,
                                                                    std::shared_ptr<capture::PortalGrant> grant) {
  {
    std::lock_guard lock(state_.mutex);
    // Tested anew, since the dialog and the countdown have taken time since start() looked.
    if (state_.live) return fail("already recording");
  }
  auto folder = finish::captures_pending_dir();
  if (!folder) return fail(folder.error());
  const std::string stem = "Recording " + local_timestamp();
  const fs::path path = segment_path(*folder, stem, request.extension, std::nullopt, std::nullopt);

  const auto free = options_.free_space ? options_.free_space(*folder) : free_disk_bytes(*folder);
  // An unknown amount of free space does not block the recording; only a known shortage does. The
  // message divides down to whole units, so 1.5 MB reads as 1.
  if (free && *free < kMinFreeBytes) {
    return fail(fmt::format("not enough free disk space to record safely ({} MB free, {} MB required)",
                            *free / (1024 * 1024), kMinFreeBytes / (1024 * 1024)));
  }

  // Filled by position, so the values must follow the field order of LaunchRequest. The setting is
  // read here once, and engine_in_use stays false because start_recorders finds that out itself.
  LaunchRequest launch_request{path,           request.target,           request.camera_id, request.mic,
                               request.system_audio, read_aec_mic_setting(*store_), std::nullopt, false,
                               std::move(grant)};
  auto launched = guarded("capture start", [&] { return start_recorders(options_.backends, launch_request); });
  if (!launched) {
    logging::log(Area::App, "capture start failed: {}", launched.error());
    return fail(launched.error());
  }
  auto recorder = launched->recorder;

  std::optional<devtools::SessionLog> devtools_log;
  // The window's owner is read from the started recorder, so this refusal comes after the start
  // and has to undo it.
  if (request.capture_devtools) {
    // The null test comes first: a recorder without screen details is refused too, and
    // open_devtools relies on those details being there.
    if (!recorder->screen || !is_chromium_browser(recorder->screen->window_bundle_id)) {
      const std::string error =
          "captureDevtools needs a Chromium browser window (Chrome/Edge/Brave/Arc/Chromium); this window's owner "
          "isn't one";
      // Recorders end before their files are removed, first the segment's and then the engine's
      // take.
      capture::abort_recorder(*recorder);
      remove_quietly(path);
      release_engine_and_take(launched->mic_engine, path);
      logging::log(Area::App, "capture start aborted: {}", error);
      return fail(error);
    }
    devtools_log = open_devtools(*recorder);
  }

  // Written after the devtools check, so a start refused there leaves no such file.
  finish::write_recmeta(*folder, stem, request.mic, request.system_audio);

  // Filled in without the mutex and moved into the slot whole, so readers never see a half-filled
  // recording.
  LiveRecording live;
  live.target = request.target;
  // What is recorded is what the status reports: a portal may share another display than asked.
  if (recorder->screen && recorder->screen->display_found &&
      !std::holds_alternative<capture::WindowTarget>(request.target)) {
    const std::uint32_t shown = recorder->screen->display_id;
    // Gives the display asked for, or nothing for targets without one. The requires test is
    // settled at compile time for each target type, so no list of types needs keeping here.
    const auto asked = std::visit(
        [](const auto& t) -> std::optional<std::uint32_t> {
          if constexpr (requires { t.display_id; }) return t.display_id;
          return std::nullopt;
        },
        request.target);
    // If display 1 was asked and display 2 is recorded, the live target becomes display 2, while
    // request.target stays as it was.
    if (asked && *asked != shown) {
      logging::log(Area::App, "capture start: display {} was asked, display {} is recorded", *asked, shown);
      live.target = on_display(request.target, shown);
    }
  }
  live.camera_id = request.camera_id;
  live.recorder = recorder;
  live.pending_path = path;
  // A sound or camera recording has been writing since its first sample, before its start returned.
  if (!is_screen(*recorder)) live.segment_clock = clock_.now() - since_host_ns(recorder->shared->first_sample_ns.load());
  live.stem = stem;
  live.extension = request.extension;
  // Kept for resume, which pins later segments to this size when both values are above zero.
  live.width = recorder->width;
  live.height = recorder->height;
  live.mic = request.mic;
  live.system_audio = request.system_audio;
  live.mic_engine = launched->mic_engine;
  live.devtools = std::move(devtools_log);
  // A span is opened only when the segment clock runs, so a screen recording gets none at this
  // point.
  if (live.devtools && live.segment_clock) devtools::open_span(*live.devtools, wall_ms());
  {
    std::lock_guard lock(state_.mutex);
    if (state_.live) {
      // Only a start may fill the slot, and starts are serialised: never drop a live recording.
      capture::abort_recorder(*recorder);
      remove_quietly(path);
      release_engine_and_take(launched->mic_engine, path);
      if (live.devtools) remove_quietly(live.devtools->path);
      return fail("already recording");
    }
    // After this move the local copy is spent; the recorder is returned through its own pointer.
    state_.live = std::move(live);
  }
  return recorder;
}

// The caller must have checked that recorder.screen is set. A log that cannot be opened gives no
// value, and the recording goes on without it.
std::optional<devtools::SessionLog> RecordingSession::open_devtools(const capture::Recorder& recorder) {
  const fs::path path = finish::devtools_sidecar_path(recorder.path);
  const auto& screen = *recorder.screen;
  // An empty owner name is stored as absent, so the extension sees null rather than an empty text.
  devtools::SessionTarget target{screen.window_title, screen.window_pid,
                                 screen.window_bundle_id.empty() ? std::nullopt
                                                                 : std::optional<std::string>(screen.window_bundle_id)};
  const std::uint64_t anchor = wall_ms();
  auto opened = devtools::open_session_log(path, std::move(target), anchor);
  if (!opened) {
    logging::log(Area::App, "devtools: could not open {} ({}) — recording proceeds without telemetry", path.string(),
                 opened.error());
    return std::nullopt;
  }
  const auto& t = opened->target;
  // The token's length is logged, not the token: whoever holds it can add events to this session.
  logging::log(Area::App, "devtools session started: target=\"{}\" pid={} bundle={} anchor={}ms token_len={} -> {}",
               t.title, t.pid ? std::to_string(*t.pid) : "none", t.bundle_id.value_or("none"), anchor,
               opened->token.size(), path.string());
  return std::move(*opened);
}

// Undoes the engine's part of a refused start. It stops the engine before deleting the take, and
// does nothing when no engine was started.
void RecordingSession::release_engine_and_take(const std::shared_ptr<capture::MicEngine>& engine,
                                               const fs::path& segment) {
  if (!engine) return;
  (void)engine->stop();
  remove_quietly(finish::mic_take_path(segment));
}

}  // namespace quorvane::recording
