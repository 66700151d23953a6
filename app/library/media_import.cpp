#include "library/media_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/library_path.hpp"
#include "core/media_naming.hpp"
#include "core/media_entry.hpp"
#include "core/media_rows.hpp"
#include "core/startup_upkeep.hpp"
#include "core/uuid.hpp"
#include "shell/library_events.hpp"
#include "library/library_files.hpp"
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

// Large blocks keep the system calls few; memory stays flat whatever the file's size.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
// The copy's write-back starts every this many bytes, so the final flush has little left.
constexpr off_t kWritebackBytes = off_t{64} << 20;

CoreError io_error(std::string text) { return CoreError::io(std::move(text)); }

std::optional<std::int64_t> parse_int64(std::string_view text) {
  text = trim_ascii(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The source opened for reading; what is not a regular file is refused.
Result<UniqueFd> open_regular_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail(os_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("{} is not a regular file", path.string()));
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

Status write_all(int fd, const unsigned char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    ssize_t put = ::write(fd, data + done, size - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return fail(os_error_text(errno));
    done += static_cast<std::size_t>(put);
  }
  return {};
}

struct Digest {
  std::string sha256;
  std::int64_t bytes = 0;
};

// Hashes blocks on a thread of its own while the caller reads and writes the next ones: hashing
// and copying each take about as long, so together they take little more than one of them.
// Block n is in buffer n % kBuffers; the caller fills a buffer only once its last block is
// hashed. Without a thread to be had, each block is hashed as it is posted.
class BlockHasher {
 public:
  static constexpr std::size_t kBuffers = 4;

  explicit BlockHasher(EVP_MD_CTX* context) : context_(context) {
    for (auto& buffer : buffers_) buffer.resize(kBlockBytes);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  ~BlockHasher() { finish(); }
  BlockHasher(const BlockHasher&) = delete;
  BlockHasher& operator=(const BlockHasher&) = delete;

  // The buffer for the next block, free once the block it held before is hashed.
  unsigned char* next_buffer() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return posted_ < kBuffers || hashed_ >= posted_ - kBuffers + 1; });
    return buffers_[posted_ % kBuffers].data();
  }
  // The next buffer now holds `size` bytes, to be hashed.
  void post(std::size_t size) {
    std::unique_lock lock(mutex_);
    sizes_[posted_ % kBuffers] = size;
    ++posted_;
    if (!thread_.joinable()) {
      EVP_DigestUpdate(context_, buffers_[hashed_ % kBuffers].data(), size);
      ++hashed_;
      return;
    }
    changed_.notify_all();
  }
  // Every posted block hashed; the thread is gone.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return hashed_ < posted_ || finished_; });
      if (hashed_ == posted_) return;  // finished, all hashed
      const std::size_t at = hashed_ % kBuffers;
      lock.unlock();
      EVP_DigestUpdate(context_, buffers_[at].data(), sizes_[at]);
      lock.lock();
      ++hashed_;
      changed_.notify_all();
    }
  }

  EVP_MD_CTX* context_;
  std::array<std::vector<unsigned char>, kBuffers> buffers_;
  std::array<std::size_t, kBuffers> sizes_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t posted_ = 0, hashed_ = 0;
  bool finished_ = false;
  std::thread thread_;
};

// Reads `in` to its end, hashing every byte and, when `out` is open, writing it there too.
Result<Digest> hash_stream(int in, int out) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is unavailable");
  Digest digest;
  {
    BlockHasher hasher(context.get());
    off_t flushed = 0;
    for (;;) {
      unsigned char* block = hasher.next_buffer();
      ssize_t got = ::read(in, block, kBlockBytes);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(os_error_text(errno));
      if (got == 0) break;
      hasher.post(static_cast<std::size_t>(got));
      digest.bytes += got;
      if (out < 0) continue;
      if (auto written = write_all(out, block, static_cast<std::size_t>(got)); !written) return fail(written.error());
      if (digest.bytes - flushed >= kWritebackBytes) {
        (void)::sync_file_range(out, flushed, digest.bytes - flushed, SYNC_FILE_RANGE_WRITE);
        flushed = digest.bytes;
      }
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> value{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), value.data(), &length);
  digest.sha256.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) digest.sha256 += fmt::format("{:02x}", value[i]);
  return digest;
}

// After staging: a duplicate whose thumbnail file went missing gets it made again.
void remake_missing_thumbnail(const fs::path& media_root, const core::MediaItem& item, std::string_view kind) {
  if (!item.thumb_path || path_exists(media_root / *item.thumb_path)) return;
  auto file = core::library_file_path(media_root, item.rel_path);
  if (file) (void)make_thumbnail(media_root, *file, item.sha256, kind);
}

}  // namespace

Result<std::string> hash_file_sha256(const fs::path& path) {
  auto fd = open_regular_file(path);
  if (!fd) return fail(fd.error());
  auto digest = hash_stream(fd->get(), -1);
  if (!digest) return fail(digest.error());
  return std::move(digest->sha256);
}

CoreResult<StagedImport> stage_import_copy(const fs::path& media_root, const fs::path& source) {
  auto in = open_regular_file(source);
  if (!in) return core::core_fail(io_error(in.error()));
  const std::string ext = core::lowered_extension(source.filename().string());
  auto staged = [&]() -> Result<core::StagedFile> {
    auto first = core::StagedFile::create(media_root, ext);
    std::error_code missing;
    if (first || fs::exists(media_root, missing)) return first;
    // The folder was removed while the app runs: made again, as a start makes it.
    if (auto made = core::create_library_folder(media_root); !made) {
      return fail(fmt::format("the library folder {} is missing and could not be created: {}", media_root.string(),
                              made.error().text()));
    }
    logging::log(Area::Tasks, "the library folder {} was missing; created it again", media_root.string());
    return core::StagedFile::create(media_root, ext);
  }();
  if (!staged) return core::core_fail(io_error(staged.error()));
  auto digest = hash_stream(in->get(), staged->fd());
  if (!digest) return core::core_fail(io_error(digest.error()));
  // The copy is on the disk before any row can name it.
  if (auto synced = staged->sync(); !synced) return core::core_fail(io_error(synced.error()));
  const core::MediaKind kind = core::mime_for_path(ext);
  core::MediaFile file;
  file.sha256 = std::move(digest->sha256);
  file.kind = std::string(kind.kind);
  file.mime = std::string(kind.mime);
  file.size_bytes = digest->bytes;
  return StagedImport{std::move(*staged), std::move(file)};
}

CoreResult<StagedImport> stage_import_in_place(const fs::path& media_root, const fs::path& file) {
  const std::string ext = core::lowered_extension(file.filename().string());
  auto staged = core::StagedFile::adopt(media_root, file, ext);
  if (!staged) return core::core_fail(io_error(staged.error()));
  auto digest = hash_stream(staged->fd(), -1);
  if (!digest) return core::core_fail(io_error(digest.error()));
  // On the disk before any row can name it, as a copy would be.
  if (auto synced = staged->sync(); !synced) return core::core_fail(io_error(synced.error()));
  const core::MediaKind kind = core::mime_for_path(ext);
  core::MediaFile media;
  media.sha256 = std::move(digest->sha256);
  media.kind = std::string(kind.kind);
  media.mime = std::string(kind.mime);
  media.size_bytes = digest->bytes;
  return StagedImport{std::move(*staged), std::move(media)};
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

namespace {

// Runs `work` on a thread of its own, or on the caller's when it waits, if no thread can be had.
template <class Work>
auto side_by_side(Work work) {
  try {
    return std::async(std::launch::async, std::move(work));
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(work));
  }
}

// A file's size and duration probes. They and the thumbnail are programs of their own reading the
// same file: they run side by side, so an import waits for the slowest of them rather than for
// their sum.
struct FileProbes {
  std::future<std::optional<std::string>> size, duration;

  FileProbes(const std::string& path, std::string_view kind, bool size_known) {
    if ((kind == "video" || kind == "image") && !size_known) {
      size = side_by_side([path] {
        return run_ffprobe({"-v", "quiet", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of",
                            "csv=s=x:p=0", path});
      });
    }
    if (kind == "video" || kind == "audio") {
      duration = side_by_side(
          [path] { return run_ffprobe({"-v", "quiet", "-show_entries", "format=duration", "-of", "default=nk=1:nw=1", path}); });
    }
  }

  // What they found, once they end.
  void take(core::MediaFile& file) {
    if (size.valid()) {
      if (auto out = size.get()) {
        auto frame = parse_frame_size(*out);
        file.width = frame.width;
        file.height = frame.height;
      }
    }
    if (duration.valid()) {
      if (auto out = duration.get()) file.duration_ms = parse_duration_ms(*out);
    }
  }
};

}  // namespace

void probe_staged_copy(const fs::path& media_root, StagedImport& import, const std::optional<fs::path>& made_thumbnail) {
  core::MediaFile& file = import.file;
  const std::string path = import.staged.path().string();
  FileProbes probes(path, file.kind, file.width && file.height);
  if (made_thumbnail && (file.kind == "video" || file.kind == "image")) {
    file.thumb_path = adopt_thumbnail(media_root, *made_thumbnail, file.sha256);
  }
  if (!file.thumb_path) file.thumb_path = make_thumbnail(media_root, path, file.sha256, file.kind);
  probes.take(file);
}

namespace {

// A staged file becomes the library's: its item is the live one with the same content, else new,
// probed by `probe`.
CoreResult<ImportedFile> enter_import(core::Store& store, CoreResult<StagedImport> import, const fs::path& source,
                                      std::string_view source_label, const ImportDetails& details,
                                      const std::function<void(StagedImport&)>& probe) {
  const fs::path& root = store.media_root();
  if (!import) return core::core_fail(import.error());
  // Known content: the staged copy goes with `import`, nothing is probed.
  if (auto existing = core::live_item_with_content(store, import->file.sha256)) {
    return ImportedFile{std::move(*existing), true};
  }

  std::optional<std::string> title = details.title;
  if (!title) {
    std::string stem = core::split_file_name(source.filename().string()).stem;
    if (is_valid_utf8(stem)) title = std::move(stem);
  }
  probe(*import);
  core::NewMediaRow row{{}, import->file, title, std::string(source_label), details.edited_from,
                        details.shared_from_url};
  auto result = core::enter_staged_file(store, import->staged, std::move(row));
  if (!result) return core::core_fail(result.error());
  remake_missing_thumbnail(root, *result, import->file.kind);
  return ImportedFile{std::move(*result), false};
}

CoreResult<core::MediaItem> item_of(CoreResult<ImportedFile> imported) {
  if (!imported) return core::core_fail(imported.error());
  return std::move(imported->item);
}

}  // namespace

CoreResult<ImportedFile> import_or_match_media_file(core::Store& store, const fs::path& source,
                                                    std::string_view source_label, const ImportDetails& details) {
  const fs::path& root = store.media_root();
  return enter_import(store, stage_import_copy(root, source), source, source_label, details,
                      [&](StagedImport& import) { probe_staged_copy(root, import, details.thumbnail); });
}

CoreResult<core::MediaItem> import_media_file(core::Store& store, const fs::path& source, std::string_view source_label,
                                              const ImportDetails& details) {
  return item_of(import_or_match_media_file(store, source, source_label, details));
}

namespace {

// The probes and the thumbnail of a file already where it will stay, started before its hash is
// known: they read the finished file while it is hashed and flushed, and the thumbnail, made
// under a temporary name (or already made by the caller), takes its hash-based name once the
// content turns out to be new. What is not used (known content, a failed hash) is waited for and
// removed.
struct EarlyProbes {
  FileProbes probes;
  std::future<bool> thumbnail;
  fs::path pending_thumbnail;
  bool made = false;  // the caller's picture, not one started here

  EarlyProbes(const fs::path& media_root, const fs::path& file, std::string_view kind, bool size_known,
              const std::optional<fs::path>& made_thumbnail)
      : probes(file.string(), kind, size_known) {
    if (kind != "video" && kind != "image") return;
    std::error_code unreadable;
    if (made_thumbnail && fs::file_size(*made_thumbnail, unreadable) > 0 && !unreadable) {
      pending_thumbnail = *made_thumbnail;
      made = true;
      return;
    }
    // Named like a staged import, so one left by a crash goes with the start-up clean-up.
    if (ensure_dir(media_root / "thumbnails")) {
      pending_thumbnail = media_root / fmt::format(".quorvane-import-{}.jpg", core::new_uuid_v4());
      thumbnail = side_by_side([file, output = pending_thumbnail, kind = std::string(kind)] {
        return make_thumbnail_file(file, output, kind);
      });
    }
  }
  EarlyProbes(const EarlyProbes&) = delete;
  EarlyProbes& operator=(const EarlyProbes&) = delete;
  ~EarlyProbes() {
    // The probes' own futures wait as they go; the thumbnail must be done before it is removed.
    if (thumbnail.valid()) thumbnail.wait();
    std::error_code ignored;
    if (!pending_thumbnail.empty()) fs::remove(pending_thumbnail, ignored);
  }

  // What probe_staged_copy finds, from the work already started.
  void finish(const fs::path& media_root, StagedImport& import) {
    core::MediaFile& file = import.file;
    probes.take(file);
    if (made || (thumbnail.valid() && thumbnail.get())) {
      file.thumb_path = adopt_thumbnail(media_root, pending_thumbnail, file.sha256);
    }
  }
};

}  // namespace

CoreResult<core::MediaItem> import_rendered_edit(core::Store& store, const fs::path& rendered, std::string_view title,
                                                 std::string_view edited_id, std::optional<FrameSize> known_size,
                                                 const std::optional<fs::path>& made_thumbnail) {
  const fs::path& root = store.media_root();
  const core::MediaKind kind = core::mime_for_path(core::lowered_extension(rendered.filename().string()));
  EarlyProbes early(root, rendered, kind.kind, known_size.has_value(), made_thumbnail);
  auto import = stage_import_in_place(root, rendered);
  if (import && known_size) {
    import->file.width = known_size->width;
    import->file.height = known_size->height;
  }
  return item_of(enter_import(store, std::move(import), rendered, "edit",
                              {std::string(title), std::string(edited_id), std::nullopt},
                              [&](StagedImport& staged) { early.finish(root, staged); }));
}

CoreResult<core::MediaItem> complete_url_light_item(core::Store& store, std::string_view id,
                                                    const fs::path& downloaded) {
  const fs::path& root = store.media_root();
  auto import = stage_import_copy(root, downloaded);
  if (!import) return core::core_fail(import.error());
  probe_staged_copy(root, *import);
  auto result = core::complete_link_only_item(store, id, import->staged, import->file);
  if (result) remake_missing_thumbnail(root, *result, import->file.kind);
  return result;
}

ImportedPaths import_media_paths(shell::Shell& app, core::Store& store, TaskRuntime& runtime,
                                 std::shared_ptr<const TranscriptionService> transcription,
                                 const std::vector<std::string>& paths) {
  ImportedPaths imported;
  auto& items = imported.items;
  for (const auto& path : paths) {
    auto item = import_media_file(store, path, "import");
    if (!item) {
      logging::log(Area::Tasks, "import failed for {}: {}", path, item.error().text());
      imported.failures.push_back({path, item.error().detail()});
      continue;
    }
    items.push_back(std::move(*item));
  }
  if (items.empty()) return imported;
  shell::emit_library_changed(app, "import");

  std::vector<std::string> to_transcribe;
  for (const auto& item : items) {
    if (core::needs_auto_transcription(store, item.kind, item.id)) to_transcribe.push_back(item.id);
  }
  if (!to_transcribe.empty() && transcription && transcription->queue_transcription) {
    runtime.spawn_blocking([transcription, ids = std::move(to_transcribe)] {
      for (const auto& id : ids) transcription->queue_transcription(id);
    });
  }
  return imported;
}

std::optional<std::string> import_refusal(const ImportedPaths& imported) {
  if (!imported.items.empty() || imported.failures.empty()) return std::nullopt;
  std::string text;
  for (const auto& failure : imported.failures) {
    if (!text.empty()) text += "; ";
    text += fmt::format("{}: {}", fs::path(failure.path).filename().string(), failure.reason);
  }
  return text;
}

}  // namespace quorvane::library
