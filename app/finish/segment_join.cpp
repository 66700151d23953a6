#include "finish/segment_join.hpp"

#include <fmt/format.h>

#include "finish/audio_mix.hpp"
#include "finish/track_ends.hpp"
#include "finish/working_folder.hpp"
#include "runtime/find_tool.hpp"
#include "runtime/media_file_checks.hpp"
#include "runtime/subprocess.hpp"

namespace quorvane::finish {

Result<fs::path> join_movie_segments(const fs::path& working, std::string_view stem, const std::vector<fs::path>& segments) {
  if (segments.empty()) return fail("no segments to join");
  struct Segment {
    double length = 0;  // its picture's end
    bool sound = false;
  };
  std::vector<Segment> parts;
  std::uint32_t channels = 0;
  for (const auto& segment : segments) {
    const auto ends = probe_track_ends(segment);
    if (!ends || !ends->video || *ends->video <= 0) return fail(fmt::format("{} has no picture to join", segment.string()));
    parts.push_back({*ends->video, ends->audio.has_value()});
    if (ends->audio && channels == 0) channels = probe_audio_channels(segment).value_or(2);
  }
  if (channels == 0) return fail("none of the segments has sound");

  const fs::path merged = working / "merged";
  if (auto made = make_private_dir(merged); !made) return fail(fmt::format("mkdir merged: {}", made.error()));
  const fs::path list = working / fmt::format("{}.concat.txt", stem);
  const fs::path output = merged / fmt::format("{}.mp4", stem);
  // Each segment lasts as long as its picture: the next one's picture starts there.
  std::string text;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    text += concat_list_text({segments[i]});
    text += fmt::format("duration {:.6f}\n", parts[i].length);
  }
  if (auto wrote = write_private_file(list, text); !wrote) return fail(fmt::format("write concat list: {}", wrote.error()));

  std::vector<std::string> args = {"-nostdin", "-y", "-v", "error", "-f", "concat", "-safe", "0", "-i", list.string()};
  const std::string layout = channels == 1 ? "mono" : "stereo";
  std::string graph, joined;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (parts[i].sound) args.insert(args.end(), {"-i", segments[i].string()});
  }
  // Inputs after the list: one per segment with sound, in order.
  std::size_t input = 1;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string length = fmt::format("{:.6f}", parts[i].length);
    const std::string format = fmt::format("aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts={}", layout);
    if (parts[i].sound) {
      graph += fmt::format("[{}:a:0]{},apad=whole_dur={},atrim=end={},asetpts=PTS-STARTPTS[s{}];", input++, format,
                           length, length, i);
    } else {
      graph += fmt::format("anullsrc=r=48000:cl={},{},atrim=end={}[s{}];", layout, format, length, i);
    }
    joined += fmt::format("[s{}]", i);
  }
  graph += fmt::format("{}concat=n={}:v=0:a=1[a]", joined, segments.size());
  args.insert(args.end(), {"-filter_complex", graph, "-map", "0:v:0", "-map", "[a]", "-c:v", "copy", "-c:a", "aac",
                           "-b:a", "160k", "-ar", "48000", "-f", "mp4", output.string()});
  SubprocessOptions options;
  options.program = find_tool("ffmpeg");
  options.args = std::move(args);
  options.stdout_opts.capture = false;
  options.new_session = true;
  auto done = run(std::move(options));
  std::error_code ignored;
  fs::remove(list, ignored);
  if (done && done->success() && has_moov_atom(output) == MoovCheck::Yes) return output;
  fs::remove(output, ignored);
  return fail(fmt::format("the segments' join failed: {}", done ? done->stderr_text : done.error()));
}

}  // namespace quorvane::finish
