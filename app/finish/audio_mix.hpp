#pragma once
// The ffmpeg primitives that turn the segments of a stopped recording into one listenable file:
// the concat list and the lossless join, the channel probe, loudness measurement (ebur128), the
// balancing of a stereo microphone whose channels differ in level, the mix graphs for two audio
// tracks and the in-place mono downmix. Probes and measurements that fail yield nothing; the
// callers fall back to plain behaviour (a mono fold, the file as it was).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace quorvane::finish {

namespace fs = std::filesystem;

inline constexpr double kMixTargetLufs = -16.0;
inline constexpr double kSilenceFloorLufs = -50.0;
inline constexpr double kMaxQuietBoostDb = 18.0;
inline constexpr double kCorrelatedAbove = 0.6;
inline constexpr std::string_view kBoostCompressor = "acompressor=threshold=0.1:ratio=6:attack=5:release=250:makeup=1";
inline constexpr std::string_view kMixLimiter = "alimiter=limit=0.98:level=disabled";
inline constexpr std::string_view kPlainMonoFilter = "aformat=channel_layouts=mono";

// Runs ffmpeg to its end with both outputs dropped; true when it started and exited with 0.
bool ffmpeg_ok(std::vector<std::string> args);

// One "file '...'" line per path, each ' written as '\'' so any file name survives.
std::string concat_list_text(const std::vector<fs::path>& paths);

// Joins the segments losslessly into working/merged/{stem}.{extension}. Errors: "mkdir merged: {}",
// "write concat list: {}", "segment concat failed or produced no moov" (then neither the list nor
// a partial output remains).
Result<fs::path> concat_segments(const fs::path& working, std::string_view stem, const std::vector<fs::path>& segments,
                                 std::string_view extension);

std::optional<std::uint32_t> probe_audio_channels(const fs::path& path);

struct Loudness {
  double integrated_lufs = 0;
  double true_peak_dbfs = 0;
};
// The last "I: ... LUFS" and "Peak: ... dBFS" of ebur128's log; none unless both are there.
std::optional<Loudness> parse_loudness_summary(std::string_view log);
std::optional<Loudness> measure_loudness(const fs::path& path, std::string_view filter);
std::optional<Loudness> measure_list_loudness(const fs::path& list, std::string_view stream,
                                              std::optional<std::string_view> filter);

// The loudness of a finished mix graph over one or more concat lists (input i is list i).
std::optional<Loudness> measure_mix_loudness(const std::vector<fs::path>& lists, std::string_view mix);

// First 120 s, mono, 8000 Hz, as floats.
std::optional<std::vector<float>> decode_mono_samples(const fs::path& path, std::string_view filter);
std::optional<std::vector<float>> decode_list_mono_samples(const fs::path& list, std::string_view stream);
// 20 ms RMS windows every 10 ms (at 8000 Hz).
std::vector<double> rms_envelope(const std::vector<float>& samples);
// Largest normalised cross-correlation over lags -50..+50 frames; 0 for flat or empty input.
double envelope_correlation(const std::vector<double>& a, const std::vector<double>& b);

struct Branch {
  double gain_db = 0;
  bool compressor = false;
  bool operator==(const Branch&) const = default;
};

// What the quiet branch needs once its measurement, its peak and the loud branch are known.
// The three hooks are the measurements the rule may need; each yields nothing on failure.
struct QuietBranchProbe {
  // Correlation of the two branches' envelopes; none when a decoding failed.
  std::function<std::optional<double>()> correlation;
  // The quiet branch measured through the compressor.
  std::function<std::optional<Loudness>()> compressed;
};
// None: the compressor measurement failed, so the whole balancing gives up.
std::optional<Branch> quiet_branch_gain(double quiet_lufs, double quiet_peak, double loud_lufs,
                                        const QuietBranchProbe& probe);

std::optional<Branch> quiet_channel_gain(const fs::path& path, std::string_view quiet_filter,
                                         std::string_view loud_filter, double quiet_lufs, double quiet_peak,
                                         double loud_lufs);
std::optional<Branch> quiet_track_gain(const fs::path& list, std::string_view quiet_stream,
                                       std::string_view loud_stream, double quiet_lufs, double quiet_peak,
                                       double loud_lufs);
std::optional<Branch> quiet_track_gain_uncorrelated(const fs::path& list, double quiet_lufs, double quiet_peak,
                                                    double loud_lufs);

// "[in]filters[out]", or none when the branch needs no filter (it stays `in`).
struct BranchChain {
  std::string text;
  std::string label;
};
std::optional<BranchChain> branch_chain(std::string_view in, std::string_view out, const Branch& branch);

std::string stereo_channel_graph(const Branch& left, const Branch& right, double overall_db);
std::string two_stream_graph(const Branch& first, const Branch& second, double overall_db);
std::string two_input_graph(const Branch& first, const Branch& second, double overall_db, double offset_s);
// Appends "[in]adelay=ms:all=1[out];" unless ms is 0; returns the label that carries the branch.
std::string adelay_branch(std::string& graph, std::string_view in, std::int64_t ms, std::string_view out);

// The overall gain that brings a mix measured at `mixed` to -16 LUFS within the bounds.
double overall_mix_gain(const Loudness& mixed);
std::string centered_mono_filter(const Branch& left, const Branch& right, double overall_db);
// The "-af" filter that balances a stereo microphone file and folds it to mono; none when the
// file is not stereo or a measurement fails.
std::optional<std::string> mic_center_filter(const fs::path& path);
// Rewrites the file's audio as balanced mono AAC in place; a mono file is left alone.
void downmix_mic_audio(const fs::path& path);

// "volume={:.1}dB" when |gain| >= 0.1, else empty.
std::string volume_filter(double gain_db);

}  // namespace quorvane::finish
