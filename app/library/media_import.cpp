#include "library/media_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/library_path.hpp"
#include "core/media_naming.hpp"
#include "core/media_rows.hpp"
#include "core/search_index.hpp"
#include "core/sql.hpp"
#include "core/unicode_case.hpp"
#include "core/uuid.hpp"
#include "shell/library_events.hpp"
#include "library/library_files.hpp"
#include "library/library_services.hpp"
#include "library/media_tools.hpp"
#include "library/thumbnails.hpp"
#include "runtime/log.hpp"
#include "runtime/os_error.hpp"
#include "runtime/unique_fd.hpp"
#include "runtime/text.hpp"

namespace quorvane::library {

namespace fs = std::filesystem;
using core::CoreError;
using core::CoreResult;
using logging::Area;

namespace {

constexpr std::size_t kBlockBytes = 8192;

CoreError io_error(int error) { return CoreError::io(os_error_text(error)); }


// Removes the temporary copy on every way out; a moved copy is simply gone by then.
class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { ::unlink(path_.c_str()); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::optional<std::int64_t> parse_int64(std::string_view text) {
  text = trim_ascii(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Copies the whole file into a new file that must not exist yet.
Status copy_into_new_file(const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(os_error_text(errno));
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (out.get() < 0) return fail(os_error_text(errno));
  bool in_kernel = true;
  std::array<char, 1 << 16> buffer{};
  for (;;) {
    if (in_kernel) {
      ssize_t copied = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
      if (copied > 0) continue;
      if (copied == 0) break;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail(os_error_text(errno));
      in_kernel = false;
    }
    ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(os_error_text(errno));
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return fail(os_error_text(errno));
      done += put;
    }
  }
  // A late write error (a full disk on some file systems) shows up only here.
  if (::close(out.release()) != 0) return fail(os_error_text(errno));
  return {};
}

// The live item with this content; a failing query counts as none.
std::optional<core::MediaItem> live_duplicate(core::Store& store, std::string_view sha256) {
  auto found = store.write().with([&](sqlite::Database& db) {
    return core::live_item_with_sha256(db, store.media_root(), sha256);
  });
  if (!found) return std::nullopt;
  return std::move(*found);
}

// After staging: a duplicate whose thumbnail file went missing gets it made again.
void remake_missing_thumbnail(const fs::path& media_root, const core::MediaItem& item, std::string_view kind) {
  if (!item.thumb_path || path_exists(media_root / *item.thumb_path)) return;
  auto file = core::library_file_path(media_root, item.rel_path);
  if (file) (void)make_thumbnail(media_root, *file, item.sha256, kind);
}

struct SourceFacts {
  std::int64_t size_bytes = 0;
  std::string sha256;
  std::string ext;
  core::MediaKind kind;
};

CoreResult<SourceFacts> read_source(const fs::path& source) {
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) return core::core_fail(io_error(errno));
  auto sha256 = hash_file_sha256(source);
  if (!sha256) return core::core_fail(CoreError::io(sha256.error()));
  SourceFacts facts;
  facts.size_bytes = info.st_size;
  facts.sha256 = std::move(*sha256);
  facts.ext = core::lowered_extension(source.filename().string());
  facts.kind = core::mime_for_path(facts.ext);
  return facts;
}

}  // namespace

Result<std::string> hash_file_sha256(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail(os_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("{} is not a regular file", path.string()));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is unavailable");
  std::array<unsigned char, kBlockBytes> block{};
  for (;;) {
    ssize_t got = ::read(fd.get(), block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(os_error_text(errno));
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

FrameSize parse_frame_size(std::string_view probe_output) {
  std::string_view text = trim_ascii(probe_output);
  auto x = text.find('x');
  FrameSize size;
  size.width = parse_int64(text.substr(0, x));
  if (x != std::string_view::npos) {
    std::string_view rest = text.substr(x + 1);
    size.height = parse_int64(rest.substr(0, rest.find('x')));
  }
  return size;
}

std::optional<std::int64_t> parse_duration_ms(std::string_view probe_output) {
  std::string_view text = trim_ascii(probe_output);
  double seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(std::round(seconds * 1000.0));
}

CoreResult<ImportProbe> stage_import_copy(const fs::path& media_root, const fs::path& source, std::string_view sha256,
                                          std::string_view ext, std::string_view kind) {
  ImportProbe probe;
  probe.temp_path = media_root / fmt::format(".quorvane-import-{}.{}", core::new_uuid_v4(), ext);
  if (auto copied = copy_into_new_file(source, probe.temp_path); !copied) {
    ::unlink(probe.temp_path.c_str());
    return core::core_fail(CoreError::io(copied.error()));
  }
  const std::string temp = probe.temp_path.string();
  if (kind == "video" || kind == "image") {
    if (auto out = run_ffprobe({"-v", "quiet", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of",
                                "csv=s=x:p=0", temp})) {
      auto size = parse_frame_size(*out);
      probe.width = size.width;
      probe.height = size.height;
    }
  }
  if (kind == "video" || kind == "audio") {
    if (auto out = run_ffprobe({"-v", "quiet", "-show_entries", "format=duration", "-of", "default=nk=1:nw=1", temp})) {
      probe.duration_ms = parse_duration_ms(*out);
    }
  }
  probe.thumb_path = make_thumbnail(media_root, probe.temp_path, sha256, kind);
  return probe;
}

CoreResult<core::MediaItem> import_media_file(core::Store& store, const fs::path& source, std::string_view source_label,
                                              const ImportDetails& details) {
  const fs::path& root = store.media_root();
  auto facts = read_source(source);
  if (!facts) return core::core_fail(facts.error());
  if (auto existing = live_duplicate(store, facts->sha256)) return std::move(*existing);

  std::optional<std::string> title = details.title;
  if (!title) {
    std::string stem = core::split_file_name(source.filename().string()).stem;
    if (is_valid_utf8(stem)) title = std::move(stem);
  }

  auto staged = stage_import_copy(root, source, facts->sha256, facts->ext, facts->kind.kind);
  if (!staged) return core::core_fail(staged.error());
  TempFile temp(staged->temp_path);

  auto result = store.write().with([&](sqlite::Database& db) -> CoreResult<core::MediaItem> {
    // Another import of the same content may have finished while this one staged.
    if (auto raced = core::live_item_with_sha256(db, root, facts->sha256); raced && *raced) return std::move(**raced);

    auto name = core::unique_library_name(db, root, core::file_stem_for_title(title.value_or("Untitled")), facts->ext,
                                          "");
    if (!name) return core::core_fail(name.error());
    const fs::path final_path = root / *name;
    if (auto moved = core::move_without_replacing(temp.path(), final_path); !moved) {
      return core::core_fail(CoreError::io(moved.error()));
    }
    core::NewMediaRow row{core::new_media_id(), facts->sha256, *name, std::string(facts->kind.kind),
                          std::string(facts->kind.mime), facts->size_bytes, staged->duration_ms, staged->width,
                          staged->height, title, std::string(source_label), staged->thumb_path, details.edited_from,
                          details.shared_from_url};
    if (auto inserted = core::insert_media_row(db, store.device_id(), row); !inserted) {
      // No row names the file, so it goes rather than lingering unlisted.
      ::unlink(final_path.c_str());
      return core::core_fail(inserted.error());
    }
    if (auto indexed = core::reindex_fts_row(db, row.id, title, std::nullopt); !indexed) {
      return core::core_fail(indexed.error());
    }
    return core::media_item_by_id(db, root, row.id);
  });
  if (result) remake_missing_thumbnail(root, *result, facts->kind.kind);
  return result;
}

CoreResult<core::MediaItem> import_rendered_edit(core::Store& store, const fs::path& rendered, std::string_view title,
                                                 std::string_view edited_id) {
  return import_media_file(store, rendered, "edit", {std::string(title), std::string(edited_id), std::nullopt});
}

CoreResult<core::MediaItem> complete_url_light_item(core::Store& store, std::string_view id,
                                                    const fs::path& downloaded) {
  const fs::path& root = store.media_root();
  auto facts = read_source(downloaded);
  if (!facts) return core::core_fail(facts.error());
  auto staged = stage_import_copy(root, downloaded, facts->sha256, facts->ext, facts->kind.kind);
  if (!staged) return core::core_fail(staged.error());
  TempFile temp(staged->temp_path);

  auto result = store.write().with([&](sqlite::Database& db) -> CoreResult<core::MediaItem> {
    std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> row;
    auto read = core::sql::each_row(
        db, "SELECT title, source FROM media_items WHERE id = ?1 AND deleted_at IS NULL",
        [&](sqlite::Statement& found) {
          row.emplace(found.get<std::optional<std::string>>(0), found.get<std::optional<std::string>>(1));
        },
        id);
    if (!read) return core::core_fail(read.error());
    if (!row) return core::core_fail(CoreError::not_found(fmt::format("media item {} not found", id)));
    const std::string source = row->second.value_or("");
    if (source != "url-light") {
      return core::core_fail(
          CoreError::not_found(fmt::format("no url-light media item {} to upgrade (source={})", id, source)));
    }
    auto name = core::unique_library_name(db, root, core::file_stem_for_title(row->first.value_or("Untitled")),
                                          facts->ext, id);
    if (!name) return core::core_fail(name.error());
    const fs::path final_path = root / *name;
    if (auto moved = core::move_without_replacing(temp.path(), final_path); !moved) {
      return core::core_fail(CoreError::io(moved.error()));
    }
    core::DownloadedMedia media{facts->sha256,      *name,         std::string(facts->kind.kind),
                                std::string(facts->kind.mime), facts->size_bytes, staged->duration_ms,
                                staged->width,      staged->height, staged->thumb_path};
    if (auto updated = core::complete_url_light_row(db, store.device_id(), id, media); !updated) {
      ::unlink(final_path.c_str());
      return core::core_fail(updated.error());
    }
    return core::media_item_by_id(db, root, id);
  });
  if (result) remake_missing_thumbnail(root, *result, facts->kind.kind);
  return result;
}

std::vector<core::MediaItem> import_media_paths(shell::Shell& app, core::Store& store, TaskRuntime& runtime,
                                                const std::vector<std::string>& paths) {
  std::vector<core::MediaItem> items;
  for (const auto& path : paths) {
    auto item = import_media_file(store, path, "import");
    if (!item) {
      logging::log(Area::Tasks, "import failed for {}: {}", path, item.error().text());
      continue;
    }
    items.push_back(std::move(*item));
  }
  if (items.empty()) return items;
  shell::emit_library_changed(app, "import");

  std::vector<std::string> to_transcribe;
  for (const auto& item : items) {
    if (core::needs_auto_transcription(store, item.kind, item.id)) to_transcribe.push_back(item.id);
  }
  auto transcription = app.state().get<TranscriptionService>();
  if (!to_transcribe.empty() && transcription && transcription->queue_transcription) {
    runtime.spawn_blocking([transcription, ids = std::move(to_transcribe)] {
      for (const auto& id : ids) transcription->queue_transcription(id);
    });
  }
  return items;
}

}  // namespace quorvane::library
