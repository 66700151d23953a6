#include "finish/finalize.hpp"

#include <cmath>
#include <cstdlib>
#include <future>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "finish/audio_mix.hpp"
#include "finish/compression.hpp"
#include "finish/segment_join.hpp"
#include "finish/track_ends.hpp"
#include "finish/working_folder.hpp"
#include "library/thumbnails.hpp"
#include "runtime/log.hpp"
#include "runtime/media_file_checks.hpp"
#include "runtime/text.hpp"

namespace quorvane::finish {

using logging::Area;

namespace {

constexpr std::chrono::seconds kIndexWait{5};
constexpr int kIndexWaits = 3;

enum class Group { Screen, Camera, Audio };

Group group_of(const capture::CaptureTarget& target) {
  if (std::holds_alternative<capture::CameraTarget>(target)) return Group::Camera;
  if (std::holds_alternative<capture::AudioTarget>(target)) return Group::Audio;
  return Group::Screen;
}

std::string_view source_label(Group group) {
  switch (group) {
    case Group::Camera: return "camera";
    case Group::Audio: return "audio";
    case Group::Screen: break;
  }
  return "capture";
}

std::string_view transcription_kind(Group group) { return group == Group::Audio ? "audio" : "video"; }

// A produced file is sound when its run succeeded and it has its index.
bool sound(bool ran, const fs::path& output) { return ran && has_moov_atom(output) == MoovCheck::Yes; }

void remove_quietly(std::initializer_list<fs::path> paths) {
  std::error_code ignored;
  for (const auto& path : paths) fs::remove(path, ignored);
}

std::vector<fs::path> take_paths(const std::vector<capture::MicSegment>& takes) {
  std::vector<fs::path> paths;
  for (const auto& take : takes) paths.push_back(take.path);
  return paths;
}

// Where one recording's intermediate files go.
struct Files {
  fs::path working;
  std::string stem;

  fs::path list(std::string_view kind) const { return working / fmt::format("{}.{}concat.txt", stem, kind); }
  fs::path output(std::string_view extension) const { return working / "merged" / fmt::format("{}.{}", stem, extension); }

  Status make_merged() const {
    if (auto made = make_private_dir(working / "merged"); !made) return fail(fmt::format("mkdir merged: {}", made.error()));
    return {};
  }
  Status write_list(const fs::path& list, const std::vector<fs::path>& paths, std::string_view what) const {
    if (auto wrote = write_private_file(list, concat_list_text(paths)); !wrote) {
      return fail(fmt::format("write {}concat list: {}", what, wrote.error()));
    }
    return {};
  }
  // "merged" made, then the screen or system-audio segments and the engine's takes listed.
  Result<std::pair<fs::path, fs::path>> write_system_and_mic_lists(const StoppedRecording& recording) const {
    if (auto made = make_merged(); !made) return fail(made.error());
    const fs::path system_list = list("system.");
    const fs::path mic_list = list("mic.");
    if (auto wrote = write_list(system_list, recording.segments, "system "); !wrote) return fail(wrote.error());
    if (auto wrote = write_list(mic_list, take_paths(recording.mic_segments), "mic "); !wrote) {
      remove_quietly({system_list});
      return fail(wrote.error());
    }
    return std::pair{system_list, mic_list};
  }
};

std::vector<std::string> concat_inputs(std::initializer_list<fs::path> lists) {
  std::vector<std::string> args = {"-y"};
  for (const auto& list : lists) args.insert(args.end(), {"-f", "concat", "-safe", "0", "-i", list.string()});
  return args;
}

std::vector<std::string> with_mix_output(std::vector<std::string> args, const std::string& graph, const fs::path& output) {
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[a]", "-c:a", "aac", "-b:a", "160k", output.string()});
  return args;
}

// The final graph of a balanced mix: measured once at gain 0, then rebuilt with the gain that
// brings it to the target loudness and limited. None when the measurement fails.
template <typename BuildMix>
std::optional<std::string> balanced_graph(const std::vector<fs::path>& lists, BuildMix build) {
  const auto mixed = measure_mix_loudness(lists, build(0.0));
  if (!mixed) return std::nullopt;
  return fmt::format("{},{},{}[a]", build(overall_mix_gain(*mixed)), kMixLimiter, kPlainMonoFilter);
}

std::optional<FinalizeDeferred> wait_for_index(const fs::path& segment, const FinalizeContext& context) {
  if (force_deferred_stop()) return FinalizeDeferred{segment};
  MoovCheck answer = has_moov_atom(segment);
  for (int waits = 0; answer == MoovCheck::No && waits < kIndexWaits; ++waits) {
    if (!context.clock.sleep_for(kIndexWait, context.stop)) break;
    answer = has_moov_atom(segment);
  }
  if (answer == MoovCheck::No) return FinalizeDeferred{segment};
  return std::nullopt;
}

Result<fs::path> join_mic_into_screen(const Files& files, const StoppedRecording& recording) {
  auto lists = files.write_system_and_mic_lists(recording);
  if (!lists) return fail(lists.error());
  const auto& [system_list, mic_list] = *lists;
  const fs::path output = files.output("mp4");
  auto args = concat_inputs({system_list, mic_list});
  if (!recording.segments.empty() && !probe_audio_channels(recording.segments.front())) {
    // Without system audio the movie has no sound of its own: the microphone is its only track.
    args.insert(args.end(), {"-map", "0:v", "-c:v", "copy", "-map", "1:a", "-ac", "1", "-c:a", "aac", "-b:a", "160k",
                             output.string()});
  } else {
    const double offset = alignment_offset_s(recording.mic_segments.front().first_host_ns, recording.main_first_host_ns);
    args.insert(args.end(), {"-filter_complex", screen_mic_join_graph(static_cast<std::int64_t>(std::round(offset * 1000))),
                             "-map", "0:v", "-c:v", "copy", "-map", "[a]", "-c:a", "aac", "-b:a", "160k", output.string()});
  }
  const bool ran = ffmpeg_ok(std::move(args));
  remove_quietly({system_list, mic_list});
  if (sound(ran, output)) return output;
  remove_quietly({output});
  return fail("engine mic screen mux failed or produced no moov");
}

Result<fs::path> remux_single_audio(const Files& files, const fs::path& segment) {
  if (auto made = files.make_merged(); !made) return fail(made.error());
  const fs::path output = files.output("m4a");
  if (sound(ffmpeg_ok({"-y", "-i", segment.string(), "-vn", "-acodec", "copy", output.string()}), output)) return output;
  remove_quietly({output});
  return fail("audio remux failed or produced no moov");
}

// System audio and microphone as two tracks of each segment.
Result<fs::path> mix_two_tracks(const Files& files, const StoppedRecording& recording) {
  if (auto made = files.make_merged(); !made) return fail(made.error());
  const fs::path list = files.list("");
  if (auto wrote = files.write_list(list, recording.segments, ""); !wrote) return fail(wrote.error());
  const fs::path output = files.output("m4a");

  std::optional<std::string> graph;
  const auto first = measure_list_loudness(list, "0:a:0", std::nullopt);
  const auto second = measure_list_loudness(list, "0:a:1", std::nullopt);
  if (first && second) {
    const bool second_quieter = second->integrated_lufs <= first->integrated_lufs;
    const Loudness& quiet = second_quieter ? *second : *first;
    const Loudness& loud = second_quieter ? *first : *second;
    const auto quiet_stream = second_quieter ? "0:a:1" : "0:a:0";
    const auto loud_stream = second_quieter ? "0:a:0" : "0:a:1";
    if (auto gain = quiet_track_gain(list, quiet_stream, loud_stream, quiet.integrated_lufs, quiet.true_peak_dbfs,
                                     loud.integrated_lufs)) {
      const Branch a = second_quieter ? Branch{} : *gain;
      const Branch b = second_quieter ? *gain : Branch{};
      graph = balanced_graph({list}, [&](double overall) { return two_stream_graph(a, b, overall); });
    }
  }
  const std::string fixed = "[0:a:0][0:a:1]amix=inputs=2:duration=longest,aformat=channel_layouts=mono[a]";
  const bool ran = ffmpeg_ok(with_mix_output(concat_inputs({list}), graph.value_or(fixed), output));
  remove_quietly({list});
  if (sound(ran, output)) return output;
  remove_quietly({output});
  return fail("audio mixdown failed or produced no moov");
}

// System-audio segments plus the engine's microphone takes, aligned by their first samples.
Result<fs::path> join_engine_audio(const Files& files, const StoppedRecording& recording) {
  auto lists = files.write_system_and_mic_lists(recording);
  if (!lists) return fail(lists.error());
  const auto& [system_list, mic_list] = *lists;
  const fs::path output = files.output("m4a");
  const double offset = alignment_offset_s(recording.mic_segments.front().first_host_ns, recording.main_first_host_ns);

  std::optional<std::string> graph;
  const auto system = measure_list_loudness(system_list, "0:a:0", std::nullopt);
  const auto mic = measure_list_loudness(mic_list, "0:a:0", std::nullopt);
  if (system && mic) {
    const bool mic_quieter = mic->integrated_lufs <= system->integrated_lufs;
    const Loudness& quiet = mic_quieter ? *mic : *system;
    const Loudness& loud = mic_quieter ? *system : *mic;
    if (auto gain = quiet_track_gain_uncorrelated(mic_quieter ? mic_list : system_list, quiet.integrated_lufs,
                                                  quiet.true_peak_dbfs, loud.integrated_lufs)) {
      const Branch system_branch = mic_quieter ? Branch{} : *gain;
      const Branch mic_branch = mic_quieter ? *gain : Branch{};
      graph = balanced_graph({system_list, mic_list}, [&](double overall) {
        return two_input_graph(system_branch, mic_branch, overall, offset);
      });
    }
  }
  const std::string fixed = "[0:a:0][1:a:0]amix=inputs=2:duration=longest,aformat=channel_layouts=mono[a]";
  const bool ran = ffmpeg_ok(with_mix_output(concat_inputs({system_list, mic_list}), graph.value_or(fixed), output));
  remove_quietly({system_list, mic_list});
  if (sound(ran, output)) return output;
  remove_quietly({output});
  return fail("engine audio join failed or produced no moov");
}

Result<fs::path> encode_engine_mic(const Files& files, const StoppedRecording& recording) {
  if (auto made = files.make_merged(); !made) return fail(made.error());
  const fs::path list = files.list("mic.");
  if (auto wrote = files.write_list(list, take_paths(recording.mic_segments), "mic "); !wrote) return fail(wrote.error());
  const fs::path output = files.output("m4a");
  auto args = concat_inputs({list});
  args.insert(args.end(), {"-c:a", "aac", "-b:a", "160k", output.string()});
  const bool ran = ffmpeg_ok(std::move(args));
  remove_quietly({list});
  if (sound(ran, output)) return output;
  remove_quietly({output});
  return fail("engine mic encode failed or produced no moov");
}

Result<fs::path> finalize_audio(const Files& files, const StoppedRecording& recording) {
  const bool takes = !recording.mic_segments.empty();
  if (recording.mic && recording.system_audio && takes) return join_engine_audio(files, recording);
  if (recording.mic && recording.system_audio) return mix_two_tracks(files, recording);
  if (recording.mic && takes) return encode_engine_mic(files, recording);
  if (recording.segments.size() == 1) return remux_single_audio(files, recording.segments.front());
  return concat_segments(files.working, files.stem, recording.segments, "m4a");
}

// "{name}.thumb.jpg" beside the file, or none when no picture could be made.
std::future<std::optional<fs::path>> start_thumbnail(const fs::path& movie) {
  auto make = [movie]() -> std::optional<fs::path> {
    fs::path output = movie;
    output.replace_extension("thumb.jpg");
    if (library::make_thumbnail_file(movie, output, "video")) return output;
    std::error_code ignored;
    fs::remove(output, ignored);
    return std::nullopt;
  };
  try {
    return std::async(std::launch::async, make);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, make);
  }
}

std::int64_t round_half_away(double value) { return static_cast<std::int64_t>(std::round(value)); }

// Every segment's picture and sound end together before they are joined or imported.
void even_segments(const std::vector<fs::path>& segments) {
  for (const auto& segment : segments) {
    if (auto evened = even_track_ends(segment); !evened) logging::log(Area::App, "{}", evened.error());
  }
}

FinalizeReady ready_tail(Group group, const StoppedRecording& recording, const fs::path& merged, ParallelSlot& parallel,
                         const FinalizeContext& context, std::string_view job_stem) {
  const double recorded_s = std::chrono::duration<double>(recording.recorded_duration).count();
  logging::log(Area::App, "recording stopped: {} segment(s), {:.1f}s recorded (mic={} system_audio={})",
               recording.segments.size(), recorded_s, recording.mic, recording.system_audio);
  if (group == Group::Audio && recording.mic) downmix_mic_audio(merged);

  std::optional<std::int64_t> duration_hint;
  const auto probe = probe_video_and_duration(merged);
  if (probe) duration_hint = round_half_away(probe->duration_s * 1000);
  if (auto service = context.app.state().get<ParallelTranscription>(); service && service->start) {
    parallel = service->start(merged, transcription_kind(group), duration_hint);
  }

  CompressOptions options;
  options.mic = recording.mic;
  options.stop = context.stop;
  // The file is as it was probed just now: the downmix, the only step that rewrites it, came first.
  options.source = probe;
  const std::string stem(job_stem);
  options.progress = [&app = context.app, stem](double pct) { emit_compression_progress(app, stem, pct); };
  // The thumbnail is a frame one second in, the same in the joined file as in its compressed
  // copy: made from the joined file meanwhile, the import does not wait for it after the encode.
  std::future<std::optional<fs::path>> thumbnail;
  if (group != Group::Audio) thumbnail = start_thumbnail(merged);
  const Compressed compressed = compress_recording(merged, options);
  return {.merged_path = merged,
          .source = std::string(source_label(group)),
          .final_path = compressed.path,
          .compressed = compressed.is_new,
          .thumbnail = thumbnail.valid() ? thumbnail.get() : std::nullopt};
}

}  // namespace

bool force_deferred_stop() {
  const char* value = std::getenv("QUORVANE_FORCE_DEFERRED_STOP");
  if (value == nullptr) return false;
  const std::string_view text = value;
  return !text.empty() && text != "0" && is_valid_utf8(text);
}

double alignment_offset_s(std::uint64_t mic_first_host_ns, std::uint64_t main_first_host_ns) {
  if (mic_first_host_ns == 0 || main_first_host_ns == 0) return 0;
  // The wrapped unsigned difference read as signed is exact for any gap under 292 years.
  const auto difference = static_cast<std::int64_t>(mic_first_host_ns - main_first_host_ns);
  const double seconds = static_cast<double>(difference) / 1'000'000'000.0;
  return std::abs(seconds) > 2.0 ? 0.0 : seconds;
}

std::string screen_mic_join_graph(std::int64_t offset_ms) {
  std::string graph = "[0:a]aformat=channel_layouts=mono[sm];";
  const std::string screen = adelay_branch(graph, "sm", offset_ms <= -1 ? -offset_ms : 0, "sd");
  const std::string mic = adelay_branch(graph, "1:a", offset_ms >= 1 ? offset_ms : 0, "md");
  graph += fmt::format("[{}]apad[mp];", mic);
  graph += fmt::format("[{}][mp]join=inputs=2:channel_layout=stereo[a]", screen);
  return graph;
}

Result<fs::path> join_recovered_mic_take(const fs::path& working, const fs::path& movie, const fs::path& take) {
  StoppedRecording recording;
  recording.target = capture::DisplayTarget{};
  recording.segments = {movie};
  recording.stem = movie.stem().string();
  recording.mic_segments = {capture::MicSegment{take, 0}};
  recording.mic = true;
  return join_mic_into_screen(Files{working, recording.stem}, recording);
}

Result<fs::path> join_recovered_audio_take(const fs::path& working, std::string_view stem,
                                           const std::optional<fs::path>& system_audio, const fs::path& take) {
  StoppedRecording recording;
  recording.target = capture::AudioTarget{};
  if (system_audio) recording.segments = {*system_audio};
  recording.stem = std::string(stem);
  recording.mic_segments = {capture::MicSegment{take, 0}};
  recording.mic = true;
  recording.system_audio = system_audio.has_value();
  return finalize_audio(Files{working, recording.stem}, recording);
}

FinalizeOutcome finalize_recording(const fs::path& working, const StoppedRecording& recording, ParallelSlot& parallel,
                                   const FinalizeContext& context, std::string_view job_stem) {
  const Group group = group_of(recording.target);
  const Files files{working, recording.stem};
  const std::string source(source_label(group));
  auto ready = [&](const fs::path& merged) -> FinalizeOutcome {
    return ready_tail(group, recording, merged, parallel, context, job_stem);
  };

  if (group == Group::Audio) {
    auto merged = finalize_audio(files, recording);
    if (!merged) {
      logging::log(Area::App, "audio remux/concat/mixdown failed ({}); importing raw .mov segment(s)", merged.error());
      return FinalizeDegrade{source};
    }
    return ready(*merged);
  }

  if (group == Group::Camera) {
    even_segments(recording.segments);
    auto merged = concat_segments(working, recording.stem, recording.segments, "mp4");
    if (!merged) {
      logging::log(Area::App, "camera remux/concat failed ({}); importing raw .mov segment(s)", merged.error());
      return FinalizeDegrade{source};
    }
    return ready(*merged);
  }

  // A recorder still writing its only segment is waited for (or left to the watcher) first.
  if (recording.segments.size() == 1) {
    if (auto deferred = wait_for_index(recording.segments.front(), context)) return *deferred;
  }
  even_segments(recording.segments);
  if (!recording.mic_segments.empty()) {
    auto merged = join_mic_into_screen(files, recording);
    if (!merged) {
      logging::log(Area::App, "AEC screen mic mux failed ({}); importing the screen recording as recorded (mic absent)",
                   merged.error());
      return FinalizeDegrade{source};
    }
    return ready(*merged);
  }

  if (recording.segments.size() == 1) return ready(recording.segments.front());
  auto merged = join_movie_segments(working, recording.stem, recording.segments);
  if (!merged) {
    logging::log(Area::App, "{}; joining the segments as they are", merged.error());
    merged = concat_segments(working, recording.stem, recording.segments, "mp4");
  }
  if (!merged) {
    logging::log(Area::App, "segment concat failed ({}); importing {} parts separately", merged.error(),
                 recording.segments.size());
    return FinalizeDegrade{source};
  }
  return ready(*merged);
}

}  // namespace quorvane::finish
