#include "runtime/file_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "runtime/os_error.hpp"
#include "runtime/unique_fd.hpp"

namespace quorvane {

namespace {

Status write_all(int fd, std::string_view text) {
  for (std::size_t written = 0; written < text.size();) {
    const auto n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) return fail(os_error_text(EIO));
    written += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Status replace_file(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  std::string temporary = path.string() + ".XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.open()) return fail(os_error_text(errno));
  auto written = write_all(fd.get(), text);
  if (written && ::fchmod(fd.get(), mode) != 0) written = fail(os_error_text(errno));
  if (written && ::fsync(fd.get()) != 0) written = fail(os_error_text(errno));
  if (written && ::close(fd.release()) != 0) written = fail(os_error_text(errno));
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = fail(os_error_text(errno));
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  // The new name is on the disk once its folder is.
  const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.open()) (void)::fsync(dir.get());
  return {};
}

}  // namespace quorvane
