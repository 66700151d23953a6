#include "finish/working_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "core/devtools_captures.hpp"
#include "core/recording_notes.hpp"
#include "runtime/log.hpp"
#include "runtime/os_error.hpp"
#include "runtime/strict_json.hpp"
#include "runtime/text.hpp"
#include "runtime/unique_fd.hpp"
#include "runtime/xdg_dirs.hpp"

namespace quorvane::finish {

using logging::Area;

namespace {

struct RecMeta {
  bool mic = false;
  bool system_audio = false;
};

struct PendingNoteLine {
  std::uint64_t offset_ms = 0;
  std::string text;
  std::string source;
};

inline const auto& record_reader(std::type_identity<RecMeta>) {
  static const auto reader =
      RecordReader<RecMeta>("RecMeta").field("mic", &RecMeta::mic).field("systemAudio", &RecMeta::system_audio);
  return reader;
}

inline const auto& record_reader(std::type_identity<PendingNoteLine>) {
  static const auto reader = RecordReader<PendingNoteLine>("PendingNote")
                                 .field("offsetMs", &PendingNoteLine::offset_ms)
                                 .field("text", &PendingNoteLine::text)
                                 .field("source", &PendingNoteLine::source);
  return reader;
}

fs::path with_extension(const fs::path& path, std::string_view extension) {
  fs::path out = path;
  out.replace_extension(extension);
  return out;
}

Result<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(os_error_text(errno));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return fail(os_error_text(EIO));
  return bytes.str();
}

}  // namespace

Status make_private_dir(const fs::path& dir) {
  std::error_code error;
  if (fs::is_directory(dir, error)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = make_private_dir(dir.parent_path()); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  return {};
}

Status write_private_file(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.open()) return fail(os_error_text(errno));
  // An existing file keeps its old mode through O_CREAT; tighten it.
  ::fchmod(fd.get(), 0600);
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd.get(), bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

Result<fs::path> captures_pending_location() {
  auto data = xdg::app_data_dir();
  if (!data) return fail(fmt::format("no app_data_dir: {}", data.error()));
  return *data / "captures-pending";
}

Result<fs::path> captures_pending_dir() {
  auto folder = captures_pending_location();
  if (!folder) return folder;
  if (auto made = make_private_dir(*folder); !made) return fail(fmt::format("mkdir captures-pending: {}", made.error()));
  return folder;
}

fs::path notes_sidecar_path(const fs::path& folder, std::string_view stem) {
  return folder / fmt::format("{}.notes.jsonl", stem);
}

fs::path recmeta_path(const fs::path& folder, std::string_view stem) {
  return folder / fmt::format("{}.recmeta.json", stem);
}

fs::path devtools_sidecar_path(const fs::path& media_path) { return with_extension(media_path, "devtools.jsonl"); }

fs::path mic_take_path(const fs::path& segment_path) { return with_extension(segment_path, "mic.caf"); }

void write_recmeta(const fs::path& folder, std::string_view stem, bool mic, bool system_audio) {
  (void)write_private_file(recmeta_path(folder, stem), write_record(RecMeta{mic, system_audio}).dump());
}

namespace {
std::optional<RecMeta> read_recmeta(const fs::path& media_path) {
  if (!media_path.has_parent_path() || !media_path.has_stem()) return std::nullopt;
  auto text = read_whole(recmeta_path(media_path.parent_path(), media_path.stem().string()));
  if (!text) return std::nullopt;
  auto meta = read_strict<RecMeta>(*text);
  if (!meta) return std::nullopt;
  return *meta;
}
}  // namespace

bool read_recmeta_mic(const fs::path& media_path) {
  const auto meta = read_recmeta(media_path);
  return meta && meta->mic;
}

bool sound_is_mic_only(const fs::path& media_path) {
  const auto meta = read_recmeta(media_path);
  return meta && meta->mic && !meta->system_audio;
}

void remove_recmeta_sidecar(const fs::path& media_path) {
  if (!media_path.has_parent_path() || !media_path.has_stem()) return;
  std::error_code ignored;
  fs::remove(recmeta_path(media_path.parent_path(), media_path.stem().string()), ignored);
}

void import_pending_notes(core::Store& store, const fs::path& folder, std::string_view stem,
                          std::string_view media_id) {
  const fs::path path = notes_sidecar_path(folder, stem);
  std::error_code error;
  if (!fs::exists(path, error)) return;
  auto text = read_whole(path);
  if (!text) {
    logging::log(Area::App, "notes: could not read {} ({}) — notes skipped, recording kept", path.string(),
                 text.error());
    return;
  }
  std::vector<core::PendingRecordingNote> notes;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (trim_ascii(line).empty()) continue;
    auto note = read_strict<PendingNoteLine>(line);
    if (!note || note->offset_ms > static_cast<std::uint64_t>(INT64_MAX)) continue;
    notes.push_back({static_cast<std::int64_t>(note->offset_ms), std::move(note->text), std::move(note->source)});
  }
  auto entered = core::insert_recording_notes(store, media_id, notes);
  if (!entered) {
    // Kept for the next try: the user's notes are never deleted before they are stored.
    logging::log(Area::App, "notes: could not store the notes of {} ({}) — notes file kept", path.string(),
                 entered.error().text());
    return;
  }
  for (const auto& reason : entered->refused) logging::log(Area::App, "notes: dropping one note ({})", reason);
  fs::remove(path, error);
  if (entered->inserted > 0) logging::log(Area::App, "recorded {} note(s) for {}", entered->inserted, media_id);
}

DevtoolsCounts count_devtools_lines(std::string_view text) {
  DevtoolsCounts counts;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded()) continue;
    if (value.is_object() && value.contains("kind") && value["kind"] == "marker") {
      const auto truncated = value.find("truncated");
      if (truncated != value.end() && truncated->is_number_integer()) {
        if (truncated->is_number_unsigned() || truncated->get<std::int64_t>() >= 0) {
          counts.dropped += truncated->get<std::uint64_t>();
        }
      }
      continue;
    }
    ++counts.accepted;
  }
  return counts;
}

void recover_devtools_sidecar(core::Store& store, const fs::path& media_path, const core::MediaItem& item) {
  const fs::path sidecar = devtools_sidecar_path(media_path);
  std::error_code error;
  if (!fs::exists(sidecar, error)) return;
  auto text = read_whole(sidecar);
  if (!text) {
    fs::remove(sidecar, error);
    return;
  }
  const DevtoolsCounts counts = count_devtools_lines(*text);
  if (counts.accepted == 0) {
    fs::remove(sidecar, error);
    return;
  }
  const fs::path folder = store.media_root() / "devtools";
  if (auto made = make_private_dir(folder); !made) {
    logging::log(Area::App, "devtools recovery: could not create {} ({})", folder.string(), made.error());
    return;
  }
  const fs::path target = folder / fmt::format("{}.jsonl", item.sha256);
  fs::rename(sidecar, target, error);
  if (error) {
    logging::log(Area::App, "devtools recovery: could not move {} -> {} ({})", sidecar.string(), target.string(),
                 error.message());
    return;
  }
  nlohmann::ordered_json json;
  json["accepted"] = counts.accepted;
  json["dropped"] = counts.dropped;
  json["truncated"] = 0;
  auto upserted = core::upsert_devtools_capture(store, item.id, fmt::format("devtools/{}.jsonl", item.sha256),
                                                std::nullopt, std::nullopt, json.dump());
  if (!upserted) {
    logging::log(Area::App, "devtools recovery: capture row upsert failed for media {}: {}", item.id,
                 upserted.error().text());
  }
}

}  // namespace quorvane::finish
