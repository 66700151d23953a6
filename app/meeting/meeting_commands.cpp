/*
 * Answers the page's meeting commands, names a detected meeting for the banner, and starts the
 * recording that the banner's Record asks for. The detection switch is kept as text in the store
 * and acts on the managed MeetingWatcher; suppression is a flag in memory. A press on Record
 * passes the guards of meeting_record_now and moves to a blocking task, where
 * start_meeting_recording reads the remembered audio choices and hands a checked request to the
 * recording session.
 */
#include "meeting/meeting_commands.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "commands/replies.hpp"
#include "core/app_state.hpp"
#include "core/settings.hpp"
#include "meeting/meeting_detector.hpp"
#include "meeting/meeting_offer.hpp"
#include "overlays/overlays.hpp"
#include "recording/recording_session.hpp"
#include "recording/start_request.hpp"
#include "runtime/log.hpp"

namespace quorvane::meeting {

using commands::CommandContext;
using commands::Reply;
using logging::Area;

namespace {

struct OnArgs {
  bool on = false;
};
const auto& record_reader(std::type_identity<OnArgs>) {
  static const auto reader = RecordReader<OnArgs>("OnArgs").field("on", &OnArgs::on);
  return reader;
}

// A dictation program keeps the microphone open all day; its use is no meeting.
constexpr const char* kDictationApp = "com.electron.wispr-flow";

// Without a session this is false, so a press goes on to start_meeting_recording, which reports
// the missing session.
bool capture_starting(shell::Shell& app) {
  auto session = app.state().get<recording::RecordingSession>();
  return session && session->state().capture_starting.load(std::memory_order_acquire);
}

Reply get_meeting_detect(CommandContext&, core::Store& store) { return read_meeting_detect(store); }

Reply set_meeting_detect(CommandContext& ctx, core::Store& store, const OnArgs& args) {
  // The store is written first: when that fails, the error is returned and the detector stays as
  // it was.
  if (auto stored = core::set_meta(store, "meeting_detect", args.on ? "true" : "false"); !stored) {
    return fail(stored.error().text());
  }
  // Switching off joins the detector's thread before the reply is returned.
  if (auto watcher = ctx.app().state().get<MeetingWatcher>()) watcher->set(args.on);
  return nullptr;
}

Reply set_meeting_suppress(CommandContext&, const OnArgs& args) {
  meeting_suppressed().store(args.on);
  return nullptr;
}

// A press of the banner's Record while an earlier press is still on its way to the recorder:
// the recorder's own starting flag is set only once the task runs, so a double press would
// otherwise queue a second start behind the first recording.
std::atomic<bool>& meeting_start_pending() {
  static std::atomic<bool> pending{false};
  return pending;
}

Reply meeting_record_now(CommandContext& ctx) {
  if (capture_starting(ctx.app())) return nullptr;
  auto session = ctx.app().state().get<recording::RecordingSession>();
  if (session && !session->is_idle()) return nullptr;
  // exchange sets the flag and returns its old value in one step, so of two presses arriving
  // together only one sees false and queues the task.
  if (meeting_start_pending().exchange(true, std::memory_order_acq_rel)) return nullptr;
  ctx.runtime().spawn_blocking([&app = ctx.app()] {
    start_meeting_recording(app);
    // Cleared once the start has returned, also after a failed one, so that a later press can try
    // again.
    meeting_start_pending().store(false, std::memory_order_release);
  });
  return nullptr;
}

}  // namespace

bool read_meeting_detect(core::Store& store) {
  auto value = core::get_meta(store, "meeting_detect");
  // Case counts: "False" or "0" still reads as on.
  return !(value && *value && **value == "false");
}

MeetingAudio read_meeting_audio(core::Store& store) {
  MeetingAudio audio;
  auto text = core::get_meta(store, "capture_prefs");
  if (!text || !*text) return audio;
  // With exceptions turned off, bad text parses to a discarded value, which is no object, so both
  // sources stay on.
  auto prefs = nlohmann::json::parse(**text, nullptr, false);
  if (!prefs.is_object()) return audio;
  // Each key is judged alone: {"mic": false, "systemAudio": "no"} gives mic off and system audio
  // on, since a string is not a boolean.
  if (auto mic = prefs.find("mic"); mic != prefs.end() && mic->is_boolean()) audio.mic = mic->get<bool>();
  if (auto sys = prefs.find("systemAudio"); sys != prefs.end() && sys->is_boolean()) audio.system_audio = sys->get<bool>();
  return audio;
}

void show_meeting_banner(shell::Shell& app, const std::vector<std::string>& names, const AppProbe& probe) {
  const auto frontmost = probe.frontmost ? probe.frontmost() : std::nullopt;
  const std::string label = classify_meeting(names, frontmost);
  // Only the generic label can be dropped: a meeting recognised by device or frontmost app is
  // still offered while the dictation program runs. Without a `running` probe the check is
  // skipped.
  if (label == kGenericMeeting && probe.running) {
    for (const auto& id : probe.running()) {
      if (id == kDictationApp) {
        logging::log(Area::Tasks, "mic-in-use is a running dictation app \u2014 generic meeting offer suppressed");
        return;
      }
    }
  }
  logging::log(Area::Tasks, "meeting detected: {}", label);
  (void)app.emit_all("meeting-detected", {{"label", label}});
  // The event has gone out by now, so the page hears of the meeting even when there are no
  // overlays or the banner fails.
  auto overlays = app.state().get<overlays::Overlays>();
  if (!overlays) return;
  if (auto shown = overlays->show_meeting_banner(label); !shown) {
    logging::log(Area::App, "meeting banner build failed: {}", shown.error());
  }
}

void start_meeting_recording(shell::Shell& app) {
  // The lambda gathers the early exits into one Status, so a missing session, refused arguments
  // and a failed start share the log line and event below.
  Status started = [&]() -> Status {
    auto state = app.state().get<core::AppState>();
    auto session = app.state().get<recording::RecordingSession>();
    if (!session) return fail("recording control is not available");
    MeetingAudio audio;
    if (state && state->store) audio = read_meeting_audio(*state->store);
    recording::StartArgs args;
    args.mode = "audio";
    args.mic = audio.mic;
    args.systemAudio = audio.system_audio;
    auto request = recording::check_start_args(args);
    if (!request) return fail(request.error());
    return session->start(*request);
  }();
  if (!started) {
    logging::log(Area::App, "meeting-record start failed: {}", started.error());
    (void)app.emit_all("capture:error", {{"error", started.error()}});
  }
}

void register_meeting_commands(commands::Dispatcher& dispatcher) {
  dispatcher.add("get_meeting_detect", commands::on_store(get_meeting_detect));
  dispatcher.add("set_meeting_detect", commands::on_store(set_meeting_detect));
  dispatcher.add("set_meeting_suppress", set_meeting_suppress);
  dispatcher.add("meeting_record_now", meeting_record_now);
}

}  // namespace quorvane::meeting
