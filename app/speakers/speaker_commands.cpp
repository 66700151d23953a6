/*
 * Exposes speaker detection, speaker naming, voice profiles and the model download as named
 * commands. The dispatcher turns a command's JSON arguments into one of the small records through
 * its record_reader overload, then calls the handler. Handlers that take a Store work on the
 * database directly, while the others look up the shared Diarization state and fail with its error
 * text when it is absent. Replies are JSON, null for success without data, or an error text. A
 * rename that touches transcripts also requests a manifest refresh.
 */
#include "speakers/speaker_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "commands/common_args.hpp"
#include "commands/replies.hpp"
#include "core/speaker_names.hpp"
#include "core/transcripts.hpp"
#include "core/voice_profiles.hpp"
#include "speakers/diarization_jobs.hpp"
#include "speakers/voice_enrolment.hpp"

namespace quorvane::speakers {
namespace {

using commands::CommandContext;
using commands::Reply;

struct RunDiarizationArgs {
  std::string mediaId;
  // Absent when the caller leaves the number of speakers open.
  std::optional<std::uint32_t> numSpeakers;
};
// The reader is found by overload on the type_identity tag, so each argument record needs its own.
// The static is built on the first call and shared afterwards. The quoted field names are the JSON
// keys the front end must send.
const auto& record_reader(std::type_identity<RunDiarizationArgs>) {
  static const auto reader = RecordReader<RunDiarizationArgs>("RunDiarizationArgs")
                                 .field("mediaId", &RunDiarizationArgs::mediaId)
                                 .field("numSpeakers", &RunDiarizationArgs::numSpeakers);
  return reader;
}

// Shared by rename_speaker and save_voice_profile, so a change to its keys affects both commands.
struct SpeakerNameArgs {
  std::string mediaId;
  std::int64_t speaker = 0;
  std::string name;
};
const auto& record_reader(std::type_identity<SpeakerNameArgs>) {
  static const auto reader = RecordReader<SpeakerNameArgs>("SpeakerNameArgs")
                                 .field("mediaId", &SpeakerNameArgs::mediaId)
                                 .field("speaker", &SpeakerNameArgs::speaker)
                                 .field("name", &SpeakerNameArgs::name);
  return reader;
}

// Shared by delete_voice_profile and count_transcripts_naming_speaker.
struct NameArgs {
  std::string name;
};
const auto& record_reader(std::type_identity<NameArgs>) {
  static const auto reader = RecordReader<NameArgs>("NameArgs").field("name", &NameArgs::name);
  return reader;
}

// Shared by the profile rename, the profile merge and the rename across transcripts. In each, the
// first name is the old one and the second is the one that remains.
struct FromIntoArgs {
  std::string from;
  std::string into;
};
const auto& record_reader(std::type_identity<FromIntoArgs>) {
  static const auto reader =
      RecordReader<FromIntoArgs>("FromIntoArgs").field("from", &FromIntoArgs::from).field("into", &FromIntoArgs::into);
  return reader;
}

struct VoiceColorArgs {
  std::string name;
  // The optional is handed to the store as it is, so an absent colour reaches it as no value
  // rather than as an empty string.
  std::optional<std::string> color;
};
const auto& record_reader(std::type_identity<VoiceColorArgs>) {
  static const auto reader = RecordReader<VoiceColorArgs>("VoiceColorArgs")
                                 .field("name", &VoiceColorArgs::name)
                                 .field("color", &VoiceColorArgs::color);
  return reader;
}

// Does nothing when no refresher is registered or its callback is empty, so the commands also work
// without one.
void refresh_manifests(CommandContext& ctx) {
  if (auto refresher = ctx.app().state().get<shell::ManifestRefresher>(); refresher && refresher->request_manifest_refresh) {
    refresher->request_manifest_refresh();
  }
}

// Passes the request on to the Diarization state; the reply is null or the error text of that
// call.
Reply run_diarization(CommandContext& ctx, const RunDiarizationArgs& args) {
  auto diarization = ctx.state<Diarization>();
  if (!diarization) return fail(diarization.error());
  return commands::null_or_text((*diarization)->run_diarization(args.mediaId, args.numSpeakers));
}

Reply rename_speaker(CommandContext& ctx, core::Store& store, const SpeakerNameArgs& args) {
  auto row = core::set_speaker_name(store, args.mediaId, args.speaker, args.name);
  if (!row) return fail(row.error().text());
  // Requested after every call that did not fail, even when no row came back.
  refresh_manifests(ctx);
  // No row is not an error: the caller gets null instead of a transcript.
  if (!*row) return nullptr;
  return core::transcript_json(**row);
}

// Takes the services from the Diarization state instead of a plain store, because that is what
// enrolment is given to work with.
Reply save_voice_profile_command(CommandContext& ctx, const SpeakerNameArgs& args) {
  auto diarization = ctx.state<Diarization>();
  if (!diarization) return fail(diarization.error());
  return commands::null_or_text(save_voice_profile((*diarization)->services(), args.mediaId, args.speaker, args.name));
}

Reply list_voice_profiles(CommandContext&, core::Store& store) {
  return commands::reply_or_text(core::list_voice_profiles(store), [](const auto& profiles) {
    // The ordered JSON type keeps the keys in the order written here instead of sorting them.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& profile : profiles) {
      // The color key is present in each entry, with an explicit null when the profile has none,
      // so readers need not test for a missing key.
      list.push_back({{"name", profile.name},
                      {"exemplarCount", profile.exemplar_count},
                      {"updatedAt", profile.updated_at},
                      {"color", profile.color ? nlohmann::ordered_json(*profile.color) : nlohmann::ordered_json(nullptr)}});
    }
    return list;
  });
}

Reply delete_voice_profile(CommandContext&, core::Store& store, const NameArgs& args) {
  // Only a store error fails the command; whatever else the call returns is not reported.
  auto deleted = core::delete_voice_profile(store, args.name);
  if (!deleted) return fail(deleted.error().text());
  return nullptr;
}

Reply rename_voice_profile(CommandContext&, core::Store& store, const FromIntoArgs& args) {
  auto renamed = core::rename_voice_profile(store, args.from, args.into);
  if (!renamed) return fail(renamed.error().text());
  return nullptr;
}

// The profile named by "from" is merged into the one named by "into"; swapping the arguments would
// keep the wrong name.
Reply merge_voice_profiles(CommandContext&, core::Store& store, const FromIntoArgs& args) {
  auto merged = core::merge_voice_profiles(store, args.from, args.into);
  if (!merged) return fail(merged.error().text());
  return nullptr;
}

Reply set_voice_color(CommandContext&, core::Store& store, const VoiceColorArgs& args) {
  auto set = core::set_voice_color(store, args.name, args.color);
  if (!set) return fail(set.error().text());
  return nullptr;
}

// Replies with the bare number, not an object.
Reply count_transcripts_naming_speaker(CommandContext&, core::Store& store, const NameArgs& args) {
  return commands::reply_or_text(core::count_transcripts_naming_speaker(store, args.name),
                                 [](std::int64_t count) { return nlohmann::ordered_json(count); });
}

// Replies with the number of changes. When it is 0, neither the event nor the manifest refresh is
// sent, so a rename that matched nothing causes no work elsewhere.
Reply rename_speaker_name_everywhere(CommandContext& ctx, core::Store& store, const FromIntoArgs& args) {
  auto changed = core::rename_speaker_name_everywhere(store, args.from, args.into);
  if (!changed) return fail(changed.error().text());
  if (*changed > 0) {
    (void)ctx.app().emit_all("speakers:renamed", {{"from", args.from}, {"into", args.into}, {"changed", *changed}});
    refresh_manifests(ctx);
  }
  return *changed;
}

Reply diarize_model_status(CommandContext& ctx) {
  auto diarization = ctx.state<Diarization>();
  if (!diarization) return fail(diarization.error());
  // Reading the status can itself fail, and then its error text is the reply.
  auto status = (*diarization)->models()->status();
  if (!status) return fail(status.error());
  return diarize_model_status_json(*status);
}

// Replies null as soon as the download is queued, so that reply does not mean the models are
// ready. The outcome arrives later as diarize:model-ready or diarize:model-error, and the same
// sink is handed to ensure().
Reply diarize_model_download(CommandContext& ctx) {
  auto diarization = ctx.state<Diarization>();
  if (!diarization) return fail(diarization.error());
  // The task captures its own copy of the state handle, because ctx belongs to the command call
  // and the download outlives it.
  ctx.runtime().spawn_blocking([d = *diarization] {
    const auto& services = d->services();
    auto ensured = d->models()->ensure(services.emit);
    // Calling an empty std::function throws, so without a sink the outcome is dropped here.
    if (!services.emit) return;
    if (ensured) {
      services.emit("diarize:model-ready", nullptr);
    } else {
      services.emit("diarize:model-error", {{"error", ensured.error()}});
    }
  });
  return nullptr;
}

Reply diarize_model_remove(CommandContext& ctx) {
  auto diarization = ctx.state<Diarization>();
  if (!diarization) return fail(diarization.error());
  // The reply is null when the removal succeeded, otherwise its error text.
  return commands::null_or_text((*diarization)->models()->remove());
}

}  // namespace

// The strings are the names the front end calls, so changing one breaks its callers. Handlers
// registered with add_blocking may wait on the database or on files. The download can use plain
// add because it moves its long work to the blocking pool itself. on_store adapts the handlers
// that take a Store parameter; the rest are registered as they are.
void register_speaker_commands(commands::Dispatcher& dispatcher) {
  dispatcher.add("run_diarization", run_diarization);
  dispatcher.add_blocking("rename_speaker", commands::on_store(rename_speaker));
  dispatcher.add_blocking("save_voice_profile", save_voice_profile_command);
  dispatcher.add_blocking("list_voice_profiles", commands::on_store(list_voice_profiles));
  dispatcher.add_blocking("delete_voice_profile", commands::on_store(delete_voice_profile));
  dispatcher.add_blocking("rename_voice_profile", commands::on_store(rename_voice_profile));
  dispatcher.add_blocking("set_voice_color", commands::on_store(set_voice_color));
  dispatcher.add_blocking("merge_voice_profiles", commands::on_store(merge_voice_profiles));
  dispatcher.add_blocking("count_transcripts_naming_speaker", commands::on_store(count_transcripts_naming_speaker));
  dispatcher.add_blocking("rename_speaker_name_everywhere", commands::on_store(rename_speaker_name_everywhere));
  dispatcher.add_blocking("diarize_model_status", diarize_model_status);
  dispatcher.add("diarize_model_download", diarize_model_download);
  dispatcher.add_blocking("diarize_model_remove", diarize_model_remove);
}

}  // namespace quorvane::speakers
