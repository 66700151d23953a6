/*
 * Connects command names to the RecordingSession and describes the JSON arguments they accept.
 * Each argument type has a record_reader that maps JSON keys to fields; regions also have a
 * Decoder that accepts a plain array. Command bodies look up the session in the managed state when
 * they run, pass the decoded arguments on, and turn its Status into a reply. The two
 * echo-cancellation commands work on the store instead. Registration at the end ties the names to
 * the bodies.
 */
#include "recording/recording_commands.hpp"

#include "commands/dispatcher.hpp"
#include "commands/replies.hpp"
#include "core/settings.hpp"
#include "recording/recording_session.hpp"
#include "recording/start_request.hpp"

namespace quorvane::recording {

// The tag argument lets code in other namespaces find this overload through the type's own
// namespace, so it must stay beside NormRegion. Its deduced return type means the body has to come
// before the first use, which is why it precedes the Decoder.
const auto& record_reader(std::type_identity<NormRegion>) {
  static const auto reader = RecordReader<NormRegion>("NormRegion")
                                 .field("x", &NormRegion::x)
                                 .field("y", &NormRegion::y)
                                 .field("width", &NormRegion::width)
                                 .field("height", &NormRegion::height);
  return reader;
}

}  // namespace quorvane::recording

namespace quorvane::strict_json {

// A region is an object of its four fractions, or an array of them in the order x, y, width,
// height.
template <>
struct Decoder<recording::NormRegion> {
  static std::string expected() { return "struct NormRegion"; }
  static std::string ts() { return record_reader(std::type_identity<recording::NormRegion>{}).ts(); }
  // Objects go to the record reader; arrays are read here by position.
  static Status decode(const Json& value, recording::NormRegion& out, const Context& context) {
    if (!value.is_array()) return record_reader(std::type_identity<recording::NormRegion>{}).read(value, out, context);
    // Checked before any element is read: an array of three fails with "invalid length 3", and the
    // loop below can index 0 to 3.
    if (value.size() != 4) {
      return fail(fmt::format("invalid length {}, expected struct NormRegion with 4 elements", value.size()));
    }
    // The pointers follow the array's order, so [0.1, 0.2, 0.5, 0.4] gives x 0.1, y 0.2, width 0.5
    // and height 0.4. A bad element ends the loop with the earlier fields already written.
    double* fields[] = {&out.x, &out.y, &out.width, &out.height};
    for (std::size_t i = 0; i < 4; ++i) {
      if (auto read = Decoder<double>::decode(value[i], *fields[i], context); !read) return read;
    }
    return {};
  }
};

}  // namespace quorvane::strict_json

namespace quorvane::recording {

// The quoted keys are what callers send, so renaming one changes the command's interface. Decoding
// comes first; check_start_args then turns the result into the session's request.
const auto& record_reader(std::type_identity<StartArgs>) {
  static const auto reader = RecordReader<StartArgs>("StartArgs")
                                 .field("mode", &StartArgs::mode)
                                 .one_of(kStartModes)
                                 .field("displayId", &StartArgs::displayId)
                                 .field("windowId", &StartArgs::windowId)
                                 .field("region", &StartArgs::region)
                                 .field("cameraId", &StartArgs::cameraId)
                                 .field("mic", &StartArgs::mic)
                                 .field("systemAudio", &StartArgs::systemAudio)
                                 .field("captureDevtools", &StartArgs::captureDevtools);
  return reader;
}

namespace {

using commands::CommandContext;
using commands::Reply;

// The reader takes plain strings for both fields; the length cap and the accepted sources are
// enforced by RecordingSession::note_live.
struct NoteArgs {
  std::string text;
  std::string source;
};
const auto& record_reader(std::type_identity<NoteArgs>) {
  static const auto reader =
      RecordReader<NoteArgs>("NoteArgs").field("text", &NoteArgs::text).field("source", &NoteArgs::source);
  return reader;
}

struct AecArgs {
  bool on = false;
};
const auto& record_reader(std::type_identity<AecArgs>) {
  static const auto reader = RecordReader<AecArgs>("AecArgs").field("on", &AecArgs::on);
  return reader;
}

Reply done(const Status& status) { return commands::null_or_text(status); }

// A body over the session; the session is registered by the recording subsystem at start-up.
template <class F>
commands::CommandBody on_session(F body) {
  // The body is captured by copy because the command outlives this call. The session is looked up
  // at each run, so commands can be registered before it exists.
  return [body](CommandContext& ctx) -> Reply {
    auto session = ctx.state<RecordingSession>();
    if (!session) return fail(session.error());
    return body(**session);
  };
}

// Arguments are checked before the session is asked to start, so a bad request brings up no dialog
// and no countdown.
Reply capture_start(CommandContext& ctx, const StartArgs& args) {
  auto session = ctx.state<RecordingSession>();
  if (!session) return fail(session.error());
  auto request = check_start_args(args);
  if (!request) return fail(request.error());
  return done((*session)->start(*request));
}

Reply note_live(CommandContext& ctx, const NoteArgs& args) {
  auto session = ctx.state<RecordingSession>();
  if (!session) return fail(session.error());
  return done((*session)->note_live(args.text, args.source));
}

Reply get_aec_mic(CommandContext&, core::Store& store) { return read_aec_mic_setting(store); }

// Writes exactly the texts read_aec_mic_setting compares with. A start reads the setting when it
// launches, so a change does not touch a recording already running.
Reply set_aec_mic(CommandContext&, core::Store& store, const AecArgs& args) {
  if (auto stored = core::set_meta(store, "aec_mic", args.on ? "true" : "false"); !stored) {
    return fail(stored.error().text());
  }
  return nullptr;
}

}  // namespace

// Starting sleeps through the countdown, and pause and resume wait for recorders to close or
// start, so the commands that change the recording are added as blocking.
void register_recording_commands(commands::Dispatcher& dispatcher) {
  dispatcher.add("capture_status", on_session([](RecordingSession& s) -> Reply { return s.status(); }));
  dispatcher.add_blocking("capture_start", capture_start);
  dispatcher.add_blocking("capture_stop", on_session([](RecordingSession& s) { return done(s.stop()); }));
  dispatcher.add_blocking("capture_cancel", on_session([](RecordingSession& s) { return done(s.cancel()); }));
  dispatcher.add_blocking("capture_pause", on_session([](RecordingSession& s) { return done(s.pause()); }));
  dispatcher.add_blocking("capture_resume", on_session([](RecordingSession& s) { return done(s.resume()); }));
  dispatcher.add("note_live", note_live);
  dispatcher.add("get_aec_mic", commands::on_store(get_aec_mic));
  dispatcher.add("set_aec_mic", commands::on_store(set_aec_mic));
}

}  // namespace quorvane::recording
