/*
 * Judges a model file by cheap evidence first: stat gives the length, and only a matching length
 * with a pinned digest leads to hashing. Digests sit in a process-wide map keyed by the file's
 * version, so a changed file misses its old entry and is hashed again. A download can fill the map
 * beforehand, which spares that first read.
 */
#include "runtime/model_file_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "runtime/digest.hpp"
#include "runtime/unique_fd.hpp"

namespace quorvane {
namespace {

// One version of a file: a rewrite changes the inode or the modification time.
using Version = std::tuple<std::string, dev_t, ino_t, off_t, std::int64_t, long>;

std::optional<Version> version_of(const std::filesystem::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return Version{path.string(), info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

// Held for each use of the map but never while a file is hashed, so checks of other files need not
// wait through a long read.
std::mutex cache_mutex;
std::map<Version, std::string>& cache() {
  static std::map<Version, std::string> digests;
  return digests;
}

std::optional<std::string> hash_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.open()) return std::nullopt;
  Sha256Stream stream;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A signal interrupted the read before any byte came; it is tried again and not taken for a
    // failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    stream.update({buffer.data(), static_cast<std::size_t>(n)});
  }
  return lower_hex(stream.finish());
}

// The lock is free between lookup and store, so two threads that miss together both hash the file,
// and the later one overwrites the entry.
std::optional<std::string> digest_of(const std::filesystem::path& path, const Version& version) {
  {
    std::lock_guard lock(cache_mutex);
    if (auto found = cache().find(version); found != cache().end()) return found->second;
  }
  auto digest = hash_file(path);
  if (!digest) return std::nullopt;
  // Only when the file did not change while it was read.
  if (version_of(path) != version) return digest;
  std::lock_guard lock(cache_mutex);
  cache()[version] = *digest;
  return digest;
}

}  // namespace

ModelFileState model_file_state(const std::filesystem::path& path, std::uint64_t size,
                                const std::optional<std::string>& sha256) {
  const auto version = version_of(path);
  if (!version || static_cast<std::uint64_t>(std::get<3>(*version)) != size) return ModelFileState::Missing;
  if (!sha256) return ModelFileState::Complete;
  const auto digest = digest_of(path, *version);
  // An unreadable file gives no digest, and an empty optional never equals a string, so it comes
  // out Damaged. The comparison is of text, so the pinned digest must be lower-case hex.
  return digest == *sha256 ? ModelFileState::Complete : ModelFileState::Damaged;
}

void remember_file_digest(const std::filesystem::path& path, std::string sha256) {
  // The key holds the path and modification time as they are now, so the file must already be
  // complete and under its final name.
  const auto version = version_of(path);
  if (!version) return;
  std::lock_guard lock(cache_mutex);
  cache()[*version] = std::move(sha256);
}

}  // namespace quorvane
