#include "editor/editor_assets.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "core/library_path.hpp"
#include "editor/editor_sources.hpp"
#include "editor/media_probes.hpp"
#include "runtime/find_tool.hpp"
#include "runtime/file_replace.hpp"
#include "runtime/os_error.hpp"
#include "runtime/subprocess.hpp"

namespace quorvane::editor {

namespace fs = std::filesystem;

namespace {

std::string float_text(float value) {
  std::array<char, 64> buffer{};
  auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  std::string text(buffer.data(), error == std::errc{} ? end : buffer.data());
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

void emit_assets_progress(shell::Shell& app, std::string_view media_id, std::string_view kind, std::uint32_t done,
                          std::uint32_t total) {
  (void)app.emit_all("editor:assets-progress",
                     nlohmann::json{{"mediaId", media_id}, {"kind", kind}, {"done", done}, {"total", total}});
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// A waveform file counts only when it reads: version 1 and at least one peak.
bool readable_waveform(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return false;
  auto value = parse_strict(*text);
  if (!value || !value->is_object()) return false;
  auto v = value->find("v");
  auto peaks = value->find("peaks");
  return v != value->end() && *v == 1 && peaks != value->end() && peaks->is_array() && !peaks->empty();
}

// Written whole or not at all: a reader never finds half a waveform.
Status write_replacing(const fs::path& path, std::string_view text) { return replace_file(path, text, 0644); }

Status make_folder(const fs::path& folder, std::string_view name) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(fmt::format("mkdir {}: {}", name, os_error_text(error.value())));
  return {};
}

// The waveform's relative path, or none when the audio gave nothing to draw (tried again next
// time). Failing to write the file is an error.
Result<std::optional<std::string>> ensure_waveform(shell::Shell& app, const fs::path& root, const SourceFile& source,
                                                   std::string_view media_id, std::stop_token stop) {
  const std::string rel = fmt::format("waveforms/{}.json", source.item.sha256);
  const fs::path file = root / rel;
  if (readable_waveform(file)) return std::optional<std::string>(rel);

  emit_assets_progress(app, media_id, "waveform", 0, 1);
  SubprocessOptions options;
  options.program = find_tool("ffmpeg");
  // Into a pipe ffmpeg would write every packet on its own (1 KiB of sound each, tens of
  // thousands an hour, each a wake-up here); it fills its 32 KiB buffer first instead. With the
  // default pipe it would still wait for this process every 64 KiB, on a busy machine longer
  // than the decode takes. Its messages go unread.
  options.args = {"-hide_banner", "-i", source.path.string(), "-vn", "-ac", "1", "-f", "s16le", "-ar", "8000",
                  "-flush_packets", "0", "-"};
  options.stdout_opts.pipe_bytes = std::size_t{1} << 20;
  options.stderr_opts.capture = false;
  // The samples land in one buffer of the size the item's duration gives, not in one that
  // doubles (and is copied and faulted in again) all the way to it. A stored duration is only a
  // hint: the reservation is capped, past it the buffer grows as it must.
  std::string samples;
  if (source.item.duration_ms && *source.item.duration_ms > 0) {
    constexpr std::size_t kMostReserved = std::size_t{256} << 20;
    const auto expected = static_cast<std::uint64_t>(*source.item.duration_ms) * 16 + (std::uint64_t{1} << 16);
    samples.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, kMostReserved)));
  }
  options.stdout_opts.capture = false;
  options.stdout_opts.on_data = [&](std::string_view data) { samples.append(data); };
  options.stop = stop;
  auto completed = run(std::move(options));
  if (stop.stop_requested()) return fail("cancelled");
  std::string_view pcm;
  if (completed && completed->success()) pcm = samples;
  if (pcm.size() < 2) {
    emit_assets_progress(app, media_id, "waveform", 1, 1);
    return std::optional<std::string>{};
  }
  const auto text = waveform_file_text(waveform_peaks(pcm));
  if (auto made = make_folder(root / "waveforms", "waveforms"); !made) return fail(made.error());
  if (auto written = write_replacing(file, text); !written) return fail(fmt::format("write waveform: {}", written.error()));
  emit_assets_progress(app, media_id, "waveform", 1, 1);
  return std::optional<std::string>(rel);
}

std::optional<FilmstripManifest> read_manifest(const fs::path& index) {
  auto text = read_file(index);
  if (!text) return std::nullopt;
  auto manifest = read_strict<FilmstripManifest>(*text);
  if (!manifest) return std::nullopt;
  return *manifest;
}

std::uint32_t count_frames(const fs::path& folder, std::error_code& error) {
  std::uint32_t count = 0;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".jpg") ++count;
  }
  return count;
}

// Extracts the frames into a fresh folder beside the final one and puts it in place whole.
// None when ffmpeg fails or gives no frame; the old folder is removed then too.
Result<std::optional<FilmstripManifest>> ensure_filmstrip(shell::Shell& app, const fs::path& root,
                                                          const SourceFile& source, std::string_view media_id,
                                                          std::stop_token stop) {
  const fs::path dir = root / "filmstrips" / source.item.sha256;
  if (auto manifest = read_manifest(dir / "index.json")) return manifest;
  if (!source.item.duration_ms || *source.item.duration_ms < 1) return std::optional<FilmstripManifest>{};

  emit_assets_progress(app, media_id, "filmstrip", 0, 1);
  const auto interval = filmstrip_interval_seconds(static_cast<std::uint64_t>(*source.item.duration_ms));
  if (auto made = make_folder(dir.parent_path(), "filmstrips"); !made) return fail(made.error());
  std::string fresh_name = (dir.parent_path() / fmt::format(".{}-XXXXXX", source.item.sha256)).string();
  if (::mkdtemp(fresh_name.data()) == nullptr) return fail(fmt::format("mkdir filmstrips: {}", os_error_text(errno)));
  const fs::path fresh(fresh_name);
  std::error_code ignored;
  auto give_up = [&]() -> Result<std::optional<FilmstripManifest>> {
    fs::remove_all(fresh, ignored);
    fs::remove_all(dir, ignored);
    emit_assets_progress(app, media_id, "filmstrip", 1, 1);
    return std::optional<FilmstripManifest>{};
  };

  SubprocessOptions options;
  options.program = find_tool("ffmpeg");
  options.args = {"-hide_banner", "-y", "-i", source.path.string(), "-vf", fmt::format("fps=1/{},scale=160:-2", interval),
                  (fresh / "%03d.jpg").string()};
  options.stdout_opts.capture = false;
  options.stderr_opts.capture = false;
  options.stop = stop;
  auto completed = run(std::move(options));
  if (stop.stop_requested()) {
    fs::remove_all(fresh, ignored);
    return fail("cancelled");
  }
  if (!completed || !completed->success()) return give_up();
  std::error_code listing;
  const auto count = count_frames(fresh, listing);
  if (listing || count == 0) return give_up();

  const FilmstripManifest manifest{count, interval * 1000};
  if (auto written = write_replacing(fresh / "index.json", filmstrip_manifest_json(manifest).dump()); !written) {
    fs::remove_all(fresh, ignored);
    return fail(fmt::format("write filmstrip index: {}", written.error()));
  }
  ::chmod(fresh.c_str(), 0755);
  // The old folder (if any) steps aside first (renamed over an empty placeholder), so the new
  // one never mixes with frames of an earlier run.
  std::string old_name = (dir.parent_path() / fmt::format(".{}-old-XXXXXX", source.item.sha256)).string();
  const bool had_old = fs::exists(dir, ignored) && ::mkdtemp(old_name.data()) != nullptr;
  if (had_old && ::rename(dir.c_str(), old_name.c_str()) != 0) fs::remove_all(dir, ignored);
  const bool placed = ::rename(fresh.c_str(), dir.c_str()) == 0;
  const int code = errno;
  if (had_old) fs::remove_all(old_name, ignored);
  if (!placed) {
    fs::remove_all(fresh, ignored);
    // A run for the same content may have put its complete folder there first.
    auto theirs = read_manifest(dir / "index.json");
    if (!theirs) return fail(fmt::format("write filmstrip index: {}", os_error_text(code)));
    emit_assets_progress(app, media_id, "filmstrip", theirs->count, theirs->count);
    return std::optional<FilmstripManifest>(*theirs);
  }
  emit_assets_progress(app, media_id, "filmstrip", count, count);
  return std::optional<FilmstripManifest>(manifest);
}

// The smallest and largest of `count` samples at `bytes`, both starting from 0. Kept in lanes of
// 16 so that the compiler turns the loop into vector min/max at the default optimisation: an
// hour's 29M samples take about a quarter of the time the plain loop took, all of it after
// ffmpeg has ended.
std::pair<int, int> sample_range(const char* bytes, std::uint64_t count) {
  constexpr std::size_t kLanes = 16;
  std::array<std::int16_t, kLanes> low{};
  std::array<std::int16_t, kLanes> high{};
  auto load = [](const char* at, std::int16_t* into, std::size_t n) {
    std::memcpy(into, at, n * 2);
    if constexpr (std::endian::native == std::endian::big) {
      for (std::size_t j = 0; j < n; ++j) into[j] = std::byteswap(into[j]);
    }
  };
  std::uint64_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    std::array<std::int16_t, kLanes> v;
    load(bytes + 2 * i, v.data(), kLanes);
    for (std::size_t j = 0; j < kLanes; ++j) {
      low[j] = v[j] < low[j] ? v[j] : low[j];
      high[j] = v[j] > high[j] ? v[j] : high[j];
    }
  }
  for (; i < count; ++i) {
    std::int16_t v;
    load(bytes + 2 * i, &v, 1);
    low[0] = std::min(low[0], v);
    high[0] = std::max(high[0], v);
  }
  return {*std::ranges::min_element(low), *std::ranges::max_element(high)};
}

}  // namespace

std::vector<WaveformPeak> waveform_peaks(std::string_view pcm) {
  const std::uint64_t n = pcm.size() / 2;
  const std::uint64_t buckets = std::min<std::uint64_t>(n, kMaxWaveformPeaks);
  std::vector<WaveformPeak> peaks;
  peaks.reserve(buckets);
  for (std::uint64_t k = 0; k < buckets; ++k) {
    const std::uint64_t lo = k * n / buckets;
    const std::uint64_t hi = std::max((k + 1) * n / buckets, lo + 1);
    const auto [low, high] = sample_range(pcm.data() + 2 * lo, hi - lo);
    peaks.push_back({static_cast<float>(low) / 32768.0f, static_cast<float>(high) / 32768.0f});
  }
  return peaks;
}

std::string waveform_file_text(const std::vector<WaveformPeak>& peaks) {
  std::string out = R"({"v":1,"peaks":[)";
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format(R"({{"min":{},"max":{}}})", float_text(peaks[i].min), float_text(peaks[i].max));
  }
  out += "]}";
  return out;
}

nlohmann::ordered_json filmstrip_manifest_json(const FilmstripManifest& manifest) {
  return {{"count", manifest.count}, {"intervalMs", manifest.interval_ms}};
}

std::uint64_t filmstrip_interval_seconds(std::uint64_t duration_ms) {
  const double seconds = std::ceil(static_cast<double>(duration_ms) / 1000.0 / 120.0);
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(seconds));
}

nlohmann::ordered_json editor_assets_json(const EditorAssets& assets) {
  nlohmann::ordered_json out;
  out["waveform"] = assets.waveform ? nlohmann::ordered_json(*assets.waveform) : nlohmann::ordered_json(nullptr);
  out["filmstrip"] = assets.filmstrip ? filmstrip_manifest_json(*assets.filmstrip) : nlohmann::ordered_json(nullptr);
  return out;
}

Result<EditorAssets> prepare_editor_assets(shell::Shell& app, core::Store& store, std::string_view media_id,
                                           std::stop_token stop) {
  auto source = live_source(store, media_id);
  if (!source) return fail(source.error());
  const fs::path& root = store.media_root();
  EditorAssets assets;
  auto waveform = ensure_waveform(app, root, *source, media_id, stop);
  if (!waveform) return fail(waveform.error());
  assets.waveform = std::move(*waveform);
  if (source->item.kind == "video") {
    auto filmstrip = ensure_filmstrip(app, root, *source, media_id, stop);
    if (!filmstrip) return fail(filmstrip.error());
    assets.filmstrip = *filmstrip;
  }
  return assets;
}

Result<bool> media_has_audio(core::Store& store, std::string_view media_id) {
  auto source = live_source(store, media_id);
  if (!source) return fail(source.error());
  return probe_stream_index(source->path, "a") != StreamPresence::No;
}

}  // namespace quorvane::editor
