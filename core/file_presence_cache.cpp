#include "core/file_presence_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/log.hpp"
#include "runtime/os_error.hpp"

namespace quorvane::core {

namespace {

using logging::Area;

// Names coming and going, and the folder itself going away or changing its permissions.
// Writes into files are not asked for: a recording being written costs nothing here.
constexpr std::uint32_t kWatched = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// Local file systems whose every change passes through this kernel (so inotify sees it) and
// whose names match byte for byte, as the per-item lookup does. Network and FUSE file systems
// change unseen; FAT, exFAT and the like ignore case.
bool trusted_file_system(int folder) {
  struct statfs info {};
  if (::fstatfs(folder, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case BTRFS_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      break;
    default:
      return false;
  }
  // ext4, f2fs and tmpfs can fold case per folder.
  int flags = 0;
  if (::ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0) return false;
  return true;
}

void poke(int eventfd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(eventfd, &one, sizeof one);
}

}  // namespace

FilePresenceCache::FilePresenceCache(std::filesystem::path folder)
    : folder_(std::move(folder)) {}

FilePresenceCache::~FilePresenceCache() {
  // The thread goes first: it uses everything else.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void FilePresenceCache::start() {
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    asked_ = true;  // the first reading
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  }
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

bool FilePresenceCache::fill() { return fill(std::stop_token{}); }

FilePresenceCache::Identity FilePresenceCache::identity_at_path() const {
  struct stat info {};
  if (folder_.empty() || ::stat(folder_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
  return {true, info.st_dev, info.st_ino};
}

bool FilePresenceCache::fill(std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    filling_ = true;
    asked_ = false;
    whole_ = false;
    // Made with the first reading: a store that is never watched holds no inotify instance.
    if (!inotify_.open()) inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  }
  const auto finish = [&](std::optional<Identity> failed_at) {
    std::lock_guard lock(mutex_);
    filling_ = false;
    if (failed_at) {
      whole_ = false;
      failed_ = true;
      failed_at_ = *failed_at;
      names_.clear();
      // A folder moved away keeps its watch: its changes are no longer the library's.
      if (watch_ >= 0) ::inotify_rm_watch(inotify_.get(), watch_);
      watch_ = -1;
    }
    changed_.notify_all();
    return failed_at ? false : whole_;
  };

  UniqueFd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.open()) return finish(identity_at_path());
  struct stat info {};
  if (::fstat(dir.get(), &info) != 0) return finish(identity_at_path());
  const Identity opened{true, info.st_dev, info.st_ino};
  if (!inotify_.open()) return finish(opened);
  if (!trusted_file_system(dir.get())) {
    logging::log(Area::Core, "library folder {}: its file system may change unseen or ignore case; files are "
                 "looked up on each listing", folder_.string());
    return finish(opened);
  }
  // A name is looked up from the folder only with its search permission.
  if (::fstatat(dir.get(), ".", &info, 0) != 0) return finish(opened);

  int watch = -1;
  {
    std::lock_guard lock(mutex_);
    // The very folder opened, not whatever the path leads to by now.
    const std::string opened_path = "/proc/self/fd/" + std::to_string(dir.get());
    watch = ::inotify_add_watch(inotify_.get(), opened_path.c_str(), kWatched);
    if (watch < 0) watch = ::inotify_add_watch(inotify_.get(), folder_.c_str(), kWatched);
  }
  if (watch < 0) {
    logging::log(Area::Core, "library folder {}: cannot watch it ({}); files are looked up on each listing",
                 folder_.string(), os_error_text(errno));
    return finish(opened);
  }
  {
    std::lock_guard lock(mutex_);
    if (watch_ >= 0 && watch_ != watch) ::inotify_rm_watch(inotify_.get(), watch_);
    watch_ = watch;
    // What happened so far is in the reading below; what happens from now on is applied after it.
    alignas(inotify_event) char discarded[4096];
    while (::read(inotify_.get(), discarded, sizeof discarded) > 0) {
    }
  }

  Names read;
  {
    DIR* listing = ::fdopendir(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
    if (listing == nullptr) return finish(opened);
    std::size_t seen = 0;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (++seen % 4096 == 0 && stop.stop_requested()) break;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat entry_info {};
        if (::fstatat(dir.get(), entry->d_name, &entry_info, AT_SYMLINK_NOFOLLOW) != 0) {
          errno = 0;  // gone since: its event follows
          continue;
        }
        type = S_ISLNK(entry_info.st_mode) ? DT_LNK : DT_REG;
      }
      read.emplace(name, type == DT_LNK ? Kind::Link : Kind::Plain);
      errno = 0;
    }
    const int error = errno;
    ::closedir(listing);
    if (error != 0 || stop.stop_requested()) return finish(opened);
  }

  std::lock_guard lock(mutex_);
  filling_ = false;
  names_ = std::move(read);
  dir_ = std::move(dir);
  watched_ = opened;
  whole_ = true;
  failed_ = false;
  if (drain_locked()) asked_ = true;
  if (whole_ && identity_at_path() != watched_) whole_ = false;
  if (!whole_) asked_ = true;
  changed_.notify_all();
  return whole_;
}

bool FilePresenceCache::drain_locked() {
  bool again = false;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (const char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      at += sizeof(inotify_event) + event->len;
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        // Changes were dropped: only a new reading knows the folder again.
        whole_ = false;
        again = true;
        continue;
      }
      if (event->wd != watch_) continue;  // a watch given up before
      if (event->len == 0) {
        // The folder itself moved, went, was unmounted or changed its permissions.
        if ((event->mask & IN_IGNORED) != 0) watch_ = -1;
        whole_ = false;
        failed_ = false;
        again = true;
        continue;
      }
      if (whole_ && !restat_locked(event->name)) {
        whole_ = false;
        again = true;
      }
    }
  }
  return again;
}

bool FilePresenceCache::restat_locked(const char* name) {
  struct stat info {};
  if (::fstatat(dir_.get(), name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    names_.insert_or_assign(name, S_ISLNK(info.st_mode) ? Kind::Link : Kind::Plain);
    return true;
  }
  if (errno != ENOENT) return false;  // cannot tell
  if (auto found = names_.find(std::string_view(name)); found != names_.end()) names_.erase(found);
  return true;
}

bool FilePresenceCache::current_locked() {
  if (!whole_) return false;
  if (drain_locked()) asked_ = true;
  if (!whole_) return false;
  if (identity_at_path() != watched_) {
    // Another folder, or none, is at the library's path now (moved with its parent, mounted over).
    whole_ = false;
    failed_ = false;
    return false;
  }
  return true;
}

FilePresenceCache::Answer FilePresenceCache::answer_locked(const std::string& rel_path) const {
  if (rel_path.empty()) return Answer::Missing;
  if (rel_path == "." || rel_path == ".." || rel_path.find('/') != std::string::npos ||
      rel_path.find('\0') != std::string::npos) {
    return Answer::Unknown;
  }
  auto found = names_.find(std::string_view(rel_path));
  if (found == names_.end()) return Answer::Missing;
  return found->second == Kind::Plain ? Answer::Present : Answer::Unknown;
}

void FilePresenceCache::ask_for_fill_locked() {
  if (!started_ || filling_) return;
  if (!asked_) {
    // A folder that could not be read is tried again only once another is at the path.
    if (failed_ && identity_at_path() == failed_at_) return;
    asked_ = true;
  }
  poke(wake_.get());
}

void FilePresenceCache::set_flags(std::span<MediaItem> items) {
  std::vector<std::size_t> on_disk;
  bool all_on_disk = false;
  {
    std::lock_guard lock(mutex_);
    if (!current_locked()) {
      ask_for_fill_locked();
      all_on_disk = true;
    } else {
      for (std::size_t i = 0; i < items.size(); ++i) {
        switch (answer_locked(items[i].rel_path)) {
          case Answer::Present: set_file_flags(items[i], false); break;
          case Answer::Missing: set_file_flags(items[i], true); break;
          case Answer::Unknown: on_disk.push_back(i); break;
        }
      }
    }
  }
  if (!all_on_disk && on_disk.empty()) return;
  const FilePresence disk(folder_);
  if (all_on_disk) {
    for (MediaItem& item : items) disk.set_flags(item);
  } else {
    for (std::size_t i : on_disk) disk.set_flags(items[i]);
  }
}

bool FilePresenceCache::whole() {
  std::lock_guard lock(mutex_);
  return current_locked();
}

bool FilePresenceCache::wait_whole(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return !filling_ && !(asked_ && started_); });
  return current_locked();
}

void FilePresenceCache::run(std::stop_token stop) {
  // Background work: the listings come first.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
  const int wake = wake_.get();
  std::stop_callback on_stop(stop, [wake] { poke(wake); });
  while (!stop.stop_requested()) {
    bool wanted = false;
    {
      std::lock_guard lock(mutex_);
      wanted = asked_;
    }
    if (wanted) {
      fill(stop);
      continue;  // a reading that found the folder changed asks again
    }
    pollfd watched[2] = {{inotify_.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logging::log(Area::Core, "library folder watch stopped: {}", os_error_text(errno));
      return;
    }
    if ((watched[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto got = ::read(wake, &count, sizeof count);
    }
    if ((watched[0].revents & POLLIN) != 0) {
      std::lock_guard lock(mutex_);
      if (drain_locked()) asked_ = true;
    }
  }
}

}  // namespace quorvane::core
