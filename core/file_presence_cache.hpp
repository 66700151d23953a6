#pragma once
// Which names the library folder holds, kept in memory so that a listing tells a present file
// from a missing one without looking each file up on the disk. The folder is read once off any
// listing's path (a background thread at low priority) and kept true by inotify: a name
// created, deleted or moved in or out is looked up again by itself.
//
// The cache only answers what it can know: a plain name directly in the folder, while the
// folder found at the library's path is the one read and watched, and no event was lost. For
// anything else it looks the file up as set_file_presence_flags does: paths into subfolders,
// ".." or absolute paths, links (their targets may change unseen), the time before the first
// reading, and after a queue overflow, the folder moved, replaced, deleted or unmounted, or a
// file system whose changes inotify may not see or whose names ignore case. An overflow or a
// change of the folder itself reads it again at once; a folder that could not be read is tried
// again when a listing finds another folder at the path.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/media_item.hpp"
#include "runtime/unique_fd.hpp"

namespace quorvane::core {

class FilePresenceCache {
 public:
  explicit FilePresenceCache(std::filesystem::path folder);
  FilePresenceCache(const FilePresenceCache&) = delete;
  FilePresenceCache& operator=(const FilePresenceCache&) = delete;
  ~FilePresenceCache();  // stops the background thread

  // Starts the background thread that reads the folder and then follows its changes. Once.
  void start();
  // Reads the folder now on the calling thread: for a cache whose thread is not started.
  // True when listings may answer from memory afterwards.
  bool fill();

  // Sets media_missing and remote_playback of each item as set_file_presence_flags would.
  void set_flags(std::span<MediaItem> items);

  // Whether a listing made now answers from memory (queued changes applied first); the second
  // form waits up to `limit` for a reading under way or asked for.
  bool whole();
  bool wait_whole(std::chrono::milliseconds limit);

 private:
  // A folder's place: which directory the path leads to, if any.
  struct Identity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Identity&) const = default;
  };
  enum class Kind { Plain, Link };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  using Names = std::unordered_map<std::string, Kind, NameHash, std::equal_to<>>;
  enum class Answer { Present, Missing, Unknown };

  Identity identity_at_path() const;
  // Reads the queued events; true when they ask for the folder to be read again.
  bool drain_locked();
  // Looks one name up again after an event named it; false when the answer cannot be told.
  bool restat_locked(const char* name);
  // Whole, with the queued changes applied and the watched folder still at the path.
  bool current_locked();
  Answer answer_locked(const std::string& rel_path) const;
  void ask_for_fill_locked();
  void run(std::stop_token stop);
  bool fill(std::stop_token stop);

  const std::filesystem::path folder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_ (each is made once, before the thread uses it).
  UniqueFd inotify_;
  UniqueFd wake_;  // eventfd: a listing asks the thread for a reading, or the thread is stopped
  int watch_ = -1;
  UniqueFd dir_;  // the folder read: names are looked up again from it
  Identity watched_;
  Names names_;
  bool whole_ = false;
  bool filling_ = false;
  bool asked_ = false;
  bool started_ = false;
  Identity failed_at_;  // the folder whose last reading failed (none: not failed)
  bool failed_ = false;
  std::jthread thread_;  // last: stopped and joined before the state above goes
};

}  // namespace quorvane::core
