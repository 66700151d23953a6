#include "core/staged_file.hpp"

#include <atomic>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/library_path.hpp"
#include "core/uuid.hpp"
#include "runtime/os_error.hpp"

namespace quorvane::core {

namespace fs = std::filesystem;

namespace {

std::string proc_fd_path(pid_t pid, int fd) { return fmt::format("/proc/{}/fd/{}", pid, fd); }

}  // namespace

StagedFile::StagedFile(fs::path folder, std::string ext, UniqueFd fd, fs::path named)
    : folder_(std::move(folder)), ext_(std::move(ext)), fd_(std::move(fd)), named_(std::move(named)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      ext_(std::move(other.ext_)),
      fd_(std::move(other.fd_)),
      named_(std::move(other.named_)),
      linked_(std::exchange(other.linked_, true)) {}

StagedFile::~StagedFile() {
  if (!linked_ && !named_.empty()) ::unlink(named_.c_str());
}

Result<StagedFile> StagedFile::create(const fs::path& folder, std::string_view ext) {
  // Naming an anonymous file later goes through /proc, so both must be there.
  if (::access("/proc/self/fd", X_OK) == 0) {
    UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
    if (fd.open()) return StagedFile(folder, std::string(ext), std::move(fd), {});
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(os_error_text(errno));
  }
  fs::path named = folder / fmt::format(".quorvane-import-{}.{}", new_uuid_v4(), ext);
  UniqueFd fd(::open(named.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.open()) return fail(os_error_text(errno));
  return StagedFile(folder, std::string(ext), std::move(fd), std::move(named));
}

Result<StagedFile> StagedFile::adopt(const fs::path& folder, const fs::path& file, std::string_view ext) {
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.open()) return fail(os_error_text(errno));
  return StagedFile(folder, std::string(ext), std::move(fd), file);
}

fs::path StagedFile::path() const {
  if (!named_.empty()) return named_;
  return proc_fd_path(::getpid(), fd_.get());
}

namespace {
std::atomic<FlushFunction> flush_function{nullptr};

int flush_descriptor(int fd) {
  const FlushFunction flush = flush_function.load();
  return flush ? flush(fd) : ::fsync(fd);
}
}  // namespace

void set_staged_flush_function(FlushFunction function) { flush_function.store(function); }

Status StagedFile::sync() const {
  if (flush_descriptor(fd_.get()) != 0) return fail(os_error_text(errno));
  return {};
}

Status StagedFile::link_as(const fs::path& final_path) {
  if (named_.empty()) {
    const std::string self = fmt::format("/proc/self/fd/{}", fd_.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, final_path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return fail(os_error_text(errno));
    }
  } else if (auto moved = move_without_replacing(named_, final_path); !moved) {
    return moved;
  }
  linked_ = true;
  if (auto synced = sync_folder(final_path.parent_path()); !synced) {
    ::unlink(final_path.c_str());
    return synced;
  }
  return {};
}

Status sync_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.open() || flush_descriptor(fd.get()) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace quorvane::core
