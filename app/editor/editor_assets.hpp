#pragma once
// The editor's previews of an item, kept in the library folder under its content hash so that
// items with the same content share them and later calls answer at once:
// - waveforms/<sha256>.json: up to 2000 (min, max) peak pairs of the mono 8 kHz audio;
// - filmstrips/<sha256>/: 160-pixel-wide JPEG frames every N seconds (about 120 frames) and
//   index.json, its manifest.
//
// Both are written so that a reader never sees half of one: the waveform through a temporary
// file renamed into place (an existing one that does not read is rebuilt), the filmstrip into a
// fresh folder that replaces the old one whole (no frames of an earlier run are left in it).
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store.hpp"
#include "runtime/result.hpp"
#include "runtime/strict_json.hpp"
#include "shell/shell.hpp"

namespace quorvane::editor {

inline constexpr std::size_t kMaxWaveformPeaks = 2000;

struct WaveformPeak {
  float min = 0;
  float max = 0;
  bool operator==(const WaveformPeak&) const = default;
};

// Signed 16-bit little-endian samples (a trailing odd byte is ignored) in min(n, 2000) buckets
// of nearly equal length, each taking 0 into its min and max, divided by 32768.
std::vector<WaveformPeak> waveform_peaks(std::string_view pcm);
// {"v":1,"peaks":[{"min":-0.5,"max":0.25},...]}, floats in their shortest form with a fraction.
std::string waveform_file_text(const std::vector<WaveformPeak>& peaks);

struct FilmstripManifest {
  std::uint32_t count = 0;
  std::uint64_t interval_ms = 0;
  bool operator==(const FilmstripManifest&) const = default;
};

inline const auto& record_reader(std::type_identity<FilmstripManifest>) {
  static const auto reader = RecordReader<FilmstripManifest>("FilmstripManifest")
                                 .field("count", &FilmstripManifest::count)
                                 .field("intervalMs", &FilmstripManifest::interval_ms);
  return reader;
}

nlohmann::ordered_json filmstrip_manifest_json(const FilmstripManifest& manifest);

// Whole seconds between frames: max(1, ceil(duration / 120 s)) (121,000 ms -> 2).
std::uint64_t filmstrip_interval_seconds(std::uint64_t duration_ms);

struct EditorAssets {
  std::optional<std::string> waveform;  // "waveforms/<sha256>.json"
  std::optional<FilmstripManifest> filmstrip;
};
nlohmann::ordered_json editor_assets_json(const EditorAssets& assets);

// Builds what is missing, with "editor:assets-progress" events for what it builds. No usable
// audio gives waveform null, a failed extraction filmstrip null; neither is an error. A stop
// (quitting) ends ffmpeg at once and the call with "cancelled"; nothing half-made is kept.
Result<EditorAssets> prepare_editor_assets(shell::Shell& app, core::Store& store, std::string_view media_id,
                                           std::stop_token stop = {});

// Raised when the application quits; the editor's long steps read it.
struct EditorQuit {
  std::stop_source quit;
};

// An item has audio unless ffprobe positively lists no audio stream.
Result<bool> media_has_audio(core::Store& store, std::string_view media_id);

}  // namespace quorvane::editor
