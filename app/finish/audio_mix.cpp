#include "finish/audio_mix.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "finish/working_folder.hpp"
#include "runtime/find_tool.hpp"
#include "runtime/log.hpp"
#include "runtime/media_file_checks.hpp"
#include "runtime/subprocess.hpp"
#include "runtime/text.hpp"

namespace quorvane::finish {

using logging::Area;

namespace {

constexpr std::size_t kEnvelopeWindow = 160;
constexpr std::size_t kEnvelopeHop = 80;
constexpr int kMaxLag = 50;

// Runs an external tool to its end; a tool that cannot start counts as a failed run. Like every
// step of a finish the user waits for, in a session of its own: its processor share is then not
// split with this process's busy threads (autogroup).
std::optional<Completed> run_tool(std::string_view tool, std::vector<std::string> args, bool keep_stdout = true) {
  SubprocessOptions options;
  options.program = find_tool(tool);
  options.args = std::move(args);
  options.stdout_opts.capture = keep_stdout;
  options.new_session = true;
  auto done = run(std::move(options));
  if (!done || !done->success()) return std::nullopt;
  return std::move(*done);
}

std::optional<double> parse_number(std::string_view text) {
  text = trim_ascii(text);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> last_value_between(std::string_view log, std::string_view label, std::string_view unit) {
  std::optional<double> found;
  while (!log.empty()) {
    const auto end = log.find('\n');
    std::string_view line = log.substr(0, end);
    log = end == std::string_view::npos ? std::string_view{} : log.substr(end + 1);
    const auto at = line.find(label);
    if (at == std::string_view::npos) continue;
    line.remove_prefix(at + label.size());
    const auto unit_at = line.find(unit);
    if (unit_at == std::string_view::npos) continue;
    if (auto value = parse_number(line.substr(0, unit_at))) found = value;
  }
  return found;
}

std::string with_ebur128(std::optional<std::string_view> filter) {
  if (!filter || filter->empty()) return "ebur128=peak=true";
  return fmt::format("{},ebur128=peak=true", *filter);
}

std::optional<std::vector<float>> samples_from(const std::optional<Completed>& done) {
  if (!done) return std::nullopt;
  const std::size_t count = done->stdout_text.size() / sizeof(float);
  if (count == 0) return std::nullopt;
  std::vector<float> samples(count);
  std::memcpy(samples.data(), done->stdout_text.data(), count * sizeof(float));  // little-endian host
  return samples;
}

std::vector<std::string> concat_input() {
  return {"-nostdin", "-hide_banner", "-nostats", "-f", "concat", "-safe", "0"};
}

std::string chains_then(std::string graph, const std::optional<BranchChain>& chain) {
  if (chain) graph += chain->text + ";";
  return graph;
}

std::string amix_tail(std::string_view a, std::string_view b, double overall_db) {
  std::string out = fmt::format("[{}][{}]amix=inputs=2:duration=longest:normalize=0", a, b);
  if (const auto volume = volume_filter(overall_db); !volume.empty()) out += "," + volume;
  return out;
}

std::string two_branch_graph(std::string prefix, std::string_view in0, std::string_view out0, const Branch& first,
                             std::string_view in1, std::string_view out1, const Branch& second, double overall_db) {
  const auto c0 = branch_chain(in0, out0, first);
  const auto c1 = branch_chain(in1, out1, second);
  std::string graph = chains_then(chains_then(std::move(prefix), c0), c1);
  return graph + amix_tail(c0 ? c0->label : in0, c1 ? c1->label : in1, overall_db);
}

}  // namespace

bool ffmpeg_ok(std::vector<std::string> args) {
  SubprocessOptions options;
  options.program = find_tool("ffmpeg");
  options.args = std::move(args);
  options.stdout_opts.capture = false;
  options.stderr_opts.capture = false;
  options.new_session = true;
  auto done = run(std::move(options));
  return done && done->success();
}

std::string concat_list_text(const std::vector<fs::path>& paths) {
  std::string text;
  for (const auto& path : paths) {
    std::string quoted;
    for (char c : path.string()) {
      if (c == '\'') {
        quoted += "'\\''";
      } else {
        quoted += c;
      }
    }
    text += fmt::format("file '{}'\n", quoted);
  }
  return text;
}

Result<fs::path> concat_segments(const fs::path& working, std::string_view stem, const std::vector<fs::path>& segments,
                                 std::string_view extension) {
  const fs::path merged = working / "merged";
  if (auto made = make_private_dir(merged); !made) return fail(fmt::format("mkdir merged: {}", made.error()));
  const fs::path list = working / fmt::format("{}.concat.txt", stem);
  const fs::path output = merged / fmt::format("{}.{}", stem, extension);
  if (auto wrote = write_private_file(list, concat_list_text(segments)); !wrote) {
    return fail(fmt::format("write concat list: {}", wrote.error()));
  }
  auto done = run_tool("ffmpeg", {"-y", "-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy", output.string()},
                       false);
  std::error_code ignored;
  fs::remove(list, ignored);
  if (done && has_moov_atom(output) == MoovCheck::Yes) return output;
  fs::remove(output, ignored);
  return fail("segment concat failed or produced no moov");
}

std::optional<std::uint32_t> probe_audio_channels(const fs::path& path) {
  auto done = run_tool("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=channels", "-of",
                                   "csv=p=0", path.string()});
  if (!done) return std::nullopt;
  std::string_view text = trim_ascii(done->stdout_text);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t channels = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), channels);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return channels;
}

std::optional<Loudness> parse_loudness_summary(std::string_view log) {
  auto integrated = last_value_between(log, "I:", "LUFS");
  auto peak = last_value_between(log, "Peak:", "dBFS");
  if (!integrated || !peak) return std::nullopt;
  return Loudness{*integrated, *peak};
}

std::optional<Loudness> measure_loudness(const fs::path& path, std::string_view filter) {
  auto done = run_tool("ffmpeg", {"-nostdin", "-hide_banner", "-nostats", "-i", path.string(), "-vn", "-map", "0:a:0",
                                  "-af", with_ebur128(filter), "-f", "null", "-"},
                       false);
  if (!done) return std::nullopt;
  return parse_loudness_summary(done->stderr_text);
}

std::optional<Loudness> measure_list_loudness(const fs::path& list, std::string_view stream,
                                              std::optional<std::string_view> filter) {
  auto args = concat_input();
  args.insert(args.end(), {"-i", list.string(), "-map", std::string(stream), "-af", with_ebur128(filter), "-f", "null", "-"});
  auto done = run_tool("ffmpeg", std::move(args), false);
  if (!done) return std::nullopt;
  return parse_loudness_summary(done->stderr_text);
}

std::optional<Loudness> measure_mix_loudness(const std::vector<fs::path>& lists, std::string_view mix) {
  std::vector<std::string> args = {"-nostdin", "-hide_banner", "-nostats"};
  for (const auto& list : lists) args.insert(args.end(), {"-f", "concat", "-safe", "0", "-i", list.string()});
  args.insert(args.end(), {"-filter_complex", fmt::format("{},ebur128=peak=true[m]", mix), "-map", "[m]", "-f", "null", "-"});
  auto done = run_tool("ffmpeg", std::move(args), false);
  if (!done) return std::nullopt;
  return parse_loudness_summary(done->stderr_text);
}

std::optional<std::vector<float>> decode_mono_samples(const fs::path& path, std::string_view filter) {
  return samples_from(run_tool("ffmpeg", {"-nostdin", "-hide_banner", "-nostats", "-t", "120", "-i", path.string(),
                                          "-vn", "-map", "0:a:0", "-af", std::string(filter), "-ac", "1", "-ar",
                                          "8000", "-f", "f32le", "-"}));
}

std::optional<std::vector<float>> decode_list_mono_samples(const fs::path& list, std::string_view stream) {
  auto args = concat_input();
  args.insert(args.end(), {"-t", "120", "-i", list.string(), "-map", std::string(stream), "-ac", "1", "-ar", "8000",
                           "-f", "f32le", "-"});
  return samples_from(run_tool("ffmpeg", std::move(args)));
}

std::vector<double> rms_envelope(const std::vector<float>& samples) {
  std::vector<double> envelope;
  if (samples.size() < kEnvelopeWindow) return envelope;
  const std::size_t frames = (samples.size() - kEnvelopeWindow) / kEnvelopeHop + 1;
  envelope.reserve(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    double sum = 0;
    for (std::size_t k = 0; k < kEnvelopeWindow; ++k) {
      const double s = samples[i * kEnvelopeHop + k];
      sum += s * s;
    }
    envelope.push_back(std::sqrt(sum / kEnvelopeWindow));
  }
  return envelope;
}

double envelope_correlation(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.empty() || b.empty()) return 0;
  auto centred = [](const std::vector<double>& values, double& norm) {
    double mean = 0;
    for (double v : values) mean += v;
    mean /= static_cast<double>(values.size());
    std::vector<double> out;
    out.reserve(values.size());
    double squares = 0;
    for (double v : values) {
      out.push_back(v - mean);
      squares += (v - mean) * (v - mean);
    }
    norm = std::sqrt(squares);
    return std::pair{out, squares / static_cast<double>(values.size())};
  };
  double na = 0;
  double nb = 0;
  auto [da, va] = centred(a, na);
  auto [db, vb] = centred(b, nb);
  if (va < 1e-6 || vb < 1e-6) return 0;
  double best = -std::numeric_limits<double>::infinity();
  const auto sa = static_cast<std::ptrdiff_t>(da.size());
  const auto sb = static_cast<std::ptrdiff_t>(db.size());
  for (int h = -kMaxLag; h <= kMaxLag; ++h) {
    const std::ptrdiff_t from = std::max<std::ptrdiff_t>(0, -h);
    const std::ptrdiff_t to = std::min<std::ptrdiff_t>(sa, sb - h);
    if (from >= to) continue;
    double sum = 0;
    for (std::ptrdiff_t i = from; i < to; ++i) sum += da[i] * db[i + h];
    best = std::max(best, sum / (na * nb));
  }
  return std::isfinite(best) ? best : 0;
}

std::optional<Branch> quiet_branch_gain(double quiet_lufs, double quiet_peak, double loud_lufs,
                                        const QuietBranchProbe& probe) {
  if (quiet_lufs < kSilenceFloorLufs) return Branch{};
  const double gap = std::clamp(loud_lufs - quiet_lufs, 0.0, kMaxQuietBoostDb);
  if (gap >= 0.1 && probe.correlation) {
    if (auto correlation = probe.correlation(); correlation && *correlation >= kCorrelatedAbove) return Branch{};
  }
  if (gap >= 0.1 && quiet_peak + gap > -1) {
    auto compressed = probe.compressed ? probe.compressed() : std::nullopt;
    if (!compressed) return std::nullopt;
    double g = compressed->integrated_lufs < kSilenceFloorLufs
                   ? 0
                   : std::clamp(loud_lufs - compressed->integrated_lufs, 0.0, kMaxQuietBoostDb);
    g = std::clamp(std::min(g, (-1 - compressed->true_peak_dbfs) + 3), 0.0, kMaxQuietBoostDb);
    return Branch{g, g >= 0.1};
  }
  return Branch{std::clamp(std::min(gap, (-1 - quiet_peak) + 3), 0.0, kMaxQuietBoostDb), false};
}

namespace {

std::optional<double> correlate(std::optional<std::vector<float>> loud, std::optional<std::vector<float>> quiet) {
  if (!loud || !quiet) return std::nullopt;
  return envelope_correlation(rms_envelope(*loud), rms_envelope(*quiet));
}

}  // namespace

std::optional<Branch> quiet_channel_gain(const fs::path& path, std::string_view quiet_filter,
                                         std::string_view loud_filter, double quiet_lufs, double quiet_peak,
                                         double loud_lufs) {
  return quiet_branch_gain(
      quiet_lufs, quiet_peak, loud_lufs,
      {.correlation = [&] { return correlate(decode_mono_samples(path, loud_filter), decode_mono_samples(path, quiet_filter)); },
       .compressed = [&] { return measure_loudness(path, fmt::format("{},{}", quiet_filter, kBoostCompressor)); }});
}

std::optional<Branch> quiet_track_gain(const fs::path& list, std::string_view quiet_stream,
                                       std::string_view loud_stream, double quiet_lufs, double quiet_peak,
                                       double loud_lufs) {
  return quiet_branch_gain(
      quiet_lufs, quiet_peak, loud_lufs,
      {.correlation =
           [&] { return correlate(decode_list_mono_samples(list, loud_stream), decode_list_mono_samples(list, quiet_stream)); },
       .compressed = [&] { return measure_list_loudness(list, quiet_stream, kBoostCompressor); }});
}

std::optional<Branch> quiet_track_gain_uncorrelated(const fs::path& list, double quiet_lufs, double quiet_peak,
                                                    double loud_lufs) {
  return quiet_branch_gain(quiet_lufs, quiet_peak, loud_lufs,
                           {.compressed = [&] { return measure_list_loudness(list, "0:a:0", kBoostCompressor); }});
}

std::string volume_filter(double gain_db) {
  if (std::abs(gain_db) < 0.1) return {};
  return fmt::format("volume={:.1f}dB", gain_db);
}

std::optional<BranchChain> branch_chain(std::string_view in, std::string_view out, const Branch& branch) {
  std::vector<std::string> filters;
  if (branch.compressor) filters.emplace_back(kBoostCompressor);
  if (auto volume = volume_filter(branch.gain_db); !volume.empty()) filters.push_back(std::move(volume));
  if (filters.empty()) return std::nullopt;
  return BranchChain{fmt::format("[{}]{}[{}]", in, fmt::join(filters, ","), out), std::string(out)};
}

std::string stereo_channel_graph(const Branch& left, const Branch& right, double overall_db) {
  return two_branch_graph("channelsplit=channel_layout=stereo[cl][cr];", "cl", "bl", left, "cr", "br", right,
                          overall_db);
}

std::string two_stream_graph(const Branch& first, const Branch& second, double overall_db) {
  return two_branch_graph("", "0:a:0", "s0", first, "0:a:1", "s1", second, overall_db);
}

std::string adelay_branch(std::string& graph, std::string_view in, std::int64_t ms, std::string_view out) {
  if (ms == 0) return std::string(in);
  graph += fmt::format("[{}]adelay={}:all=1[{}];", in, ms, out);
  return std::string(out);
}

std::string two_input_graph(const Branch& first, const Branch& second, double overall_db, double offset_s) {
  const auto c0 = branch_chain("0:a:0", "s0", first);
  const auto c1 = branch_chain("1:a:0", "s1", second);
  std::string graph = chains_then(chains_then("", c0), c1);
  std::string a = c0 ? c0->label : "0:a:0";
  std::string b = c1 ? c1->label : "1:a:0";
  const auto ms = static_cast<std::int64_t>(std::round(offset_s * 1000));
  if (ms >= 1) {
    b = adelay_branch(graph, b, ms, "d1");
  } else if (ms <= -1) {
    a = adelay_branch(graph, a, -ms, "d0");
  }
  return graph + amix_tail(a, b, overall_db);
}

double overall_mix_gain(const Loudness& mixed) {
  if (mixed.integrated_lufs < kSilenceFloorLufs) return 0;
  double m = std::max(kMixTargetLufs - mixed.integrated_lufs, -20.0);
  if (m > 20) m = 20;
  if (m > 0) m = std::clamp(std::min(m, 2 - mixed.true_peak_dbfs), -20.0, 20.0);
  return m;
}

std::string centered_mono_filter(const Branch& left, const Branch& right, double overall_db) {
  return fmt::format("{},{},{}", stereo_channel_graph(left, right, overall_db), kMixLimiter, kPlainMonoFilter);
}

std::optional<std::string> mic_center_filter(const fs::path& path) {
  if (probe_audio_channels(path) != 2u) return std::nullopt;
  constexpr std::string_view kLeft = "pan=mono|c0=c0";
  constexpr std::string_view kRight = "pan=mono|c0=c1";
  auto left = measure_loudness(path, kLeft);
  auto right = measure_loudness(path, kRight);
  if (!left || !right) return std::nullopt;
  Branch left_branch;
  Branch right_branch;
  const bool left_loud = left->integrated_lufs >= right->integrated_lufs;
  const auto& quiet = left_loud ? *right : *left;
  const auto& loud = left_loud ? *left : *right;
  auto gain = quiet_channel_gain(path, left_loud ? kRight : kLeft, left_loud ? kLeft : kRight, quiet.integrated_lufs,
                                 quiet.true_peak_dbfs, loud.integrated_lufs);
  if (!gain) return std::nullopt;
  (left_loud ? right_branch : left_branch) = *gain;
  auto mixed = measure_loudness(path, stereo_channel_graph(left_branch, right_branch, 0));
  if (!mixed) return std::nullopt;
  return centered_mono_filter(left_branch, right_branch, overall_mix_gain(*mixed));
}

void downmix_mic_audio(const fs::path& path) {
  if (probe_audio_channels(path) == 1u) return;
  const std::string filter = mic_center_filter(path).value_or(std::string(kPlainMonoFilter));
  const std::string old_extension = path.has_extension() ? path.extension().string().substr(1) : "mp4";
  fs::path temporary = path;
  temporary.replace_extension(fmt::format("mono.{}", old_extension));
  auto done = run_tool("ffmpeg", {"-y", "-i", path.string(), "-c:v", "copy", "-af", filter, "-c:a", "aac", "-b:a", "160k",
                                  temporary.string()},
                       false);
  std::error_code error;
  if (done && fs::exists(temporary, error)) {
    fs::rename(temporary, path, error);
    if (!error) {
      logging::log(Area::App, "mic audio downmixed to mono");
      return;
    }
  }
  fs::remove(temporary, error);
  logging::log(Area::App, "audio downmix skipped (ffmpeg unavailable or failed) — playback may be single-channel");
}

}  // namespace quorvane::finish
