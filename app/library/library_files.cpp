/*
 * Wraps a few file-system calls so that a failed folder creation or copy comes back as a Status
 * with the system's error text. The copy opens its source before creating the target, so an
 * unreadable source leaves no trace.
 */
#include "library/library_files.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "runtime/os_error.hpp"
#include "runtime/unique_fd.hpp"

namespace quorvane::library {

Status ensure_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  return {};
}

bool path_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

namespace {

Status copy_contents(int in, int out) {
  for (;;) {
    // With a null offset the kernel advances the source's own position, so the next pass resumes
    // where this one stopped: 2.5 GiB takes at least three passes, then one returning 0.
    ssize_t sent = ::sendfile(out, in, nullptr, 1 << 30);
    if (sent > 0) continue;
    if (sent == 0) return {};
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

}  // namespace

Status copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.open()) return fail(os_error_text(errno));
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!out.open()) return fail(os_error_text(errno));
  auto copied = copy_contents(in.get(), out.get());
  // A late write error (a full disk on some file systems) shows up only at close.
  if (copied && ::close(out.release()) != 0) copied = fail(os_error_text(errno));
  // Reached only once O_EXCL has created the target, so a file that was there before is never
  // removed.
  if (!copied) ::unlink(to.c_str());
  return copied;
}

}  // namespace quorvane::library
