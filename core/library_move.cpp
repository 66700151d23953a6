/*
 * Moves a library's entries from one folder to another so that an interruption at any step can be
 * settled later from a journal in the app data folder. The journal's phase goes from "copying" to
 * "switching" to "removing". During "copying" the old folder stays whole and a failure deletes
 * what was made in the new one; once media_root.txt names the new folder, the work only goes
 * forward and the old files are removed. run_library_move does a fresh move, and
 * settle_library_move picks up a journal left behind, undoing or finishing according to its phase.
 */
#include "core/library_move.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/digest.hpp"
#include "runtime/file_replace.hpp"
#include "runtime/log.hpp"
#include "runtime/os_error.hpp"
#include "runtime/unique_fd.hpp"

namespace quorvane::core {

namespace fs = std::filesystem;
using logging::Area;

namespace {

constexpr std::size_t kCopyBlock = std::size_t{1} << 20;

Status os_fail(int error) { return fail(os_error_text(error)); }

// Reports a named point of the move to the caller's hook. An error from the hook is handled like a
// failure of the move at that point; without a hook each step succeeds.
Status step(const MoveOptions& options, const std::string& name) {
  return options.at_step ? options.at_step(name) : Status{};
}

// Flushing a folder makes the names created, renamed or removed in it last through a power loss;
// flushing a file alone does not promise that for its name.
Status sync_dir(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.open() || ::fsync(fd.get()) != 0) return os_fail(errno);
  return {};
}

Status write_journal(const fs::path& app_data_dir, const MoveJournal& journal) {
  nlohmann::ordered_json out;
  out["from"] = journal.from.string();
  out["to"] = journal.to.string();
  out["entered"] = journal.entered;
  out["phase"] = journal.phase;
  out["entries"] = journal.entries;
  return replace_file(app_data_dir / kMoveJournalName, out.dump(), 0600);
}

// Best effort: a journal that survives is settled again at a later call. The folder is flushed so
// that a deleted journal does not come back after a crash.
void remove_journal(const fs::path& app_data_dir) {
  ::unlink((app_data_dir / kMoveJournalName).c_str());
  (void)sync_dir(app_data_dir);
}

// The temporary name sits in the destination's own folder, so the rename to the final name never
// crosses file systems, and undo_copies can work out the same name again.
fs::path temp_name(const fs::path& path) {
  return path.parent_path() / (std::string(kMoveTempPrefix) + path.filename().string());
}

// A write may take only part of the data, so the loop goes on from what was taken; a call
// interrupted by a signal is repeated.
Status write_all(int fd, const char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    ssize_t put = ::write(fd, data + done, size - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return os_fail(errno);
    done += static_cast<std::size_t>(put);
  }
  return {};
}

// Reads `fd` from its start to its end through `sink`; the bytes read.
template <class Sink>
Result<std::int64_t> read_through(int fd, std::vector<char>& buffer, Sink&& sink) {
  std::int64_t total = 0;
  for (;;) {
    // Reads at an explicit offset and leaves the descriptor's position alone, so copy_checked can
    // read the output from its start right after writing it. The buffer must not be empty, or the
    // first read would look like the end of the file.
    ssize_t got = ::pread(fd, buffer.data(), buffer.size(), total);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(os_error_text(errno));
    if (got == 0) return total;
    if (auto taken = sink(buffer.data(), static_cast<std::size_t>(got)); !taken) return fail(taken.error());
    total += got;
  }
}

// Copies `source` to `temporary`, flushes it, drops it from the page cache and reads it back
// from the disk: its digest must be the one of the bytes read from the source.
Status copy_checked(const fs::path& source, const fs::path& temporary, const struct stat& info,
                    const std::function<Status()>& halfway) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.open()) return os_fail(errno);
  ::unlink(temporary.c_str());  // one an interrupted move left
  // Opened for reading as well, because the same descriptor serves the read-back. O_EXCL makes the
  // open fail if something takes the name after the unlink.
  UniqueFd out(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777));
  if (!out.open()) return os_fail(errno);
  std::vector<char> buffer(kCopyBlock);
  Sha256Stream wanted;
  bool told = false;
  auto copied = read_through(in.get(), buffer, [&](const char* data, std::size_t size) -> Status {
    wanted.update(std::string_view(data, size));
    if (auto put = write_all(out.get(), data, size); !put) return put;
    // The output's position is the number of bytes written. With full blocks, a 3 MiB file gives 2
    // >= 3 after the first block and 4 >= 3 after the second, so the hook runs there, once.
    if (!told && halfway && ::lseek(out.get(), 0, SEEK_CUR) * 2 >= info.st_size) {
      told = true;
      return halfway();
    }
    return {};
  });
  if (!copied) return fail(copied.error());
  // An empty file never reaches the sink, so its halfway step is reported here.
  if (!told && halfway) {
    if (auto held = halfway(); !held) return held;
  }
  // The flush must come before the cache is dropped: pages not yet written out cannot be
  // discarded, and the read-back would then check memory and not the disk.
  if (::fsync(out.get()) != 0) return os_fail(errno);
  (void)::posix_fadvise(out.get(), 0, 0, POSIX_FADV_DONTNEED);
  Sha256Stream found;
  auto reread = read_through(out.get(), buffer, [&](const char* data, std::size_t size) -> Status {
    found.update(std::string_view(data, size));
    return {};
  });
  if (!reread) return fail(reread.error());
  if (*reread != *copied || found.finish() != wanted.finish()) {
    return fail(fmt::format("the copy of {} does not read back as written", source.string()));
  }
  // Set last, since writing the data changes the modification time. The times were taken before
  // the source was read; failing to set them does not fail the copy.
  const timespec times[2] = {info.st_atim, info.st_mtim};
  (void)::futimens(out.get(), times);
  return {};
}

// One file, link or directory of the old folder at its place in the new one (a folder is made;
// its content is placed by the walk).
class Placer {
 public:
  // Keeps a reference, so the options must outlive the placer. One placer numbers all its files
  // and links in a row; folders get no number.
  Placer(const MoveOptions& options) : options_(options) {}

  Status place(const fs::path& source, const fs::path& destination) {
    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0) return os_fail(errno);
    if (S_ISDIR(info.st_mode)) {
      // An existing folder is accepted, so its content can still be placed in it.
      if (::mkdir(destination.c_str(), info.st_mode & 07777) != 0 && errno != EEXIST) return os_fail(errno);
      return {};
    }
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return {};  // sockets and the like stay behind
    // Built under the temporary name and renamed when complete, so the final name never stands for
    // a partial file.
    const fs::path temporary = temp_name(destination);
    const std::string number = std::to_string(++placed_);
    auto halfway = [&] { return step(options_, "place:" + number); };
    if (S_ISLNK(info.st_mode)) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(source, ec);
      if (ec) return fail(ec.message());
      ::unlink(temporary.c_str());
      // The target text is copied as it is, not resolved, so a relative link will point relative
      // to its new place.
      if (::symlink(target.c_str(), temporary.c_str()) != 0) return os_fail(errno);
      if (auto held = halfway(); !held) return held;
    } else if (auto linked = link_or_copy(source, temporary, info, halfway); !linked) {
      ::unlink(temporary.c_str());
      return linked;
    }
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
      // Saved first, because the unlink may overwrite errno.
      int error = errno;
      ::unlink(temporary.c_str());
      return os_fail(error);
    }
    return step(options_, "placed:" + number);
  }

 private:
  Status link_or_copy(const fs::path& source, const fs::path& temporary, const struct stat& info,
                      const std::function<Status()>& halfway) {
    // A hard link needs no extra space and no read-back, since both names share the same data. It
    // also leaves the old name untouched, so an undo just removes the new one.
    if (!options_.always_copy) {
      ::unlink(temporary.c_str());
      if (::link(source.c_str(), temporary.c_str()) == 0) {
        struct stat linked {};
        if (::lstat(temporary.c_str(), &linked) != 0) return os_fail(errno);
        // Catches a source that was replaced by another file between the lstat in place() and the
        // link.
        if (linked.st_ino != info.st_ino || linked.st_dev != info.st_dev) {
          return fail(fmt::format("{} did not link to {}", temporary.string(), source.string()));
        }
        return halfway();
      }
      // Another file system, or one without hard links: a copy.
      if (errno != EXDEV && errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return os_fail(errno);
    }
    return copy_checked(source, temporary, info, halfway);
  }

  const MoveOptions& options_;
  std::size_t placed_ = 0;
};

// Places `name` of `from` and everything under it in `to`, each folder flushed once its
// entries have their names.
Status place_tree(Placer& placer, const fs::path& from, const fs::path& to, const fs::path& relative) {
  // The folder itself comes first, because its children need it to exist.
  if (auto placed = placer.place(from / relative, to / relative); !placed) return placed;
  struct stat info {};
  if (::lstat((from / relative).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
  std::error_code ec;
  // The names are gathered before going deeper, so no directory stays open at each level of the
  // recursion. Children stay relative to both roots: "a" yields "a/b", which is looked up under
  // from and to alike.
  std::vector<fs::path> children;
  for (fs::directory_iterator it(from / relative, ec), end; !ec && it != end; it.increment(ec)) {
    children.push_back(relative / it->path().filename());
  }
  if (ec) return fail(fmt::format("{}: {}", (from / relative).string(), ec.message()));
  for (const auto& child : children) {
    if (auto placed = place_tree(placer, from, to, child); !placed) return placed;
  }
  return sync_dir(to / relative);
}

// Removes what the move made in the new folder; the report names what could not be removed.
std::string undo_copies(const MoveJournal& journal, const MoveOptions& options) {
  // Whatever stands under a journal entry's name in the new folder is deleted, so the entries must
  // not have been there before the move. Temporary names deeper down go with their top-level
  // folder. An empty report means that nothing is left.
  std::string report;
  for (const auto& name : journal.entries) {
    for (const fs::path& made : {journal.to / name, temp_name(journal.to / name)}) {
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(made, ec))) continue;
      if (auto allowed = step(options, "undo:" + made.filename().string()); !allowed) {
        report += fmt::format("\n  couldn't remove {}: {}", made.string(), allowed.error());
        // One entry that cannot be removed does not keep the others from being tried.
        continue;
      }
      fs::remove_all(made, ec);
      if (ec) report += fmt::format("\n  couldn't remove {}: {}", made.string(), ec.message());
    }
  }
  (void)sync_dir(journal.to);
  return report;
}

// Removes the old folder's files whose counterparts are in the new folder, placing first what
// is not there yet; then the emptied folders. Nothing is removed whose counterpart differs.
class Remover {
 public:
  Remover(const MoveJournal& journal, const MoveOptions& options) : journal_(journal), options_(options), placer_(options) {}

  Status remove_tree(const fs::path& relative) {
    const fs::path old_path = journal_.from / relative;
    struct stat info {};
    // A name already gone was removed by an earlier, interrupted run and counts as done.
    if (::lstat(old_path.c_str(), &info) != 0) return errno == ENOENT ? Status{} : os_fail(errno);
    const fs::path new_path = journal_.to / relative;
    if (S_ISDIR(info.st_mode)) {
      struct stat there {};
      if (::lstat(new_path.c_str(), &there) != 0) {
        if (auto placed = place_tree(placer_, journal_.from, journal_.to, relative); !placed) return placed;
      }
      std::error_code ec;
      // Listed in full first, since removing entries while a directory is being read makes it
      // unspecified which ones the iterator still shows.
      std::vector<fs::path> children;
      for (fs::directory_iterator it(old_path, ec), end; !ec && it != end; it.increment(ec)) {
        children.push_back(relative / it->path().filename());
      }
      Status status;
      // Siblings are still handled after a failure, but only the first error is kept for the
      // caller.
      for (const auto& child : children) {
        if (auto removed = remove_tree(child); !removed && status) status = removed;
      }
      ::rmdir(old_path.c_str());  // kept when something in it stays
      return status;
    }
    // Sockets and the like are not deleted either, so the folder holding one stays.
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return {};
    struct stat there {};
    if (::lstat(new_path.c_str(), &there) != 0) {
      if (errno != ENOENT) return os_fail(errno);
      if (auto placed = place_tree(placer_, journal_.from, journal_.to, relative); !placed) return placed;
      // The new name must be on the disk before the old one is unlinked; otherwise a power loss
      // could take both.
      if (auto synced = sync_dir(new_path.parent_path()); !synced) return synced;
      if (::lstat(new_path.c_str(), &there) != 0) return os_fail(errno);
    }
    // After a hard link both paths are the same inode, and unlinking only drops one name. After a
    // copy the inodes differ, so kind and size must agree: 4096 bytes here against 4100 there
    // keeps the old file.
    const bool same_file = there.st_ino == info.st_ino && there.st_dev == info.st_dev;
    const bool same_kind = (there.st_mode & S_IFMT) == (info.st_mode & S_IFMT);
    if (!same_file && !(same_kind && there.st_size == info.st_size)) {
      logging::log(Area::Tasks, "library move: {} differs from {}; it stays in the old folder", old_path.string(),
                   new_path.string());
      // Reported as success, so a differing file does not hold the journal open for ever.
      return {};
    }
    if (::unlink(old_path.c_str()) != 0) return os_fail(errno);
    return step(options_, "removed:" + std::to_string(++removed_));
  }

 private:
  const MoveJournal& journal_;
  const MoveOptions& options_;
  Placer placer_;
  std::size_t removed_ = 0;
};

// Everything of the old folder goes: errors are logged, the first is returned.
Status remove_old_files(const MoveJournal& journal, const MoveOptions& options) {
  Remover remover(journal, options);
  std::error_code ec;
  std::vector<fs::path> names;
  // Walks the old folder itself and not the journal's entries, so a file that arrived after the
  // journal was written is placed and removed as well.
  for (fs::directory_iterator it(journal.from, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  // An old folder that no longer exists leaves nothing to remove and is no error.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(fmt::format("{}: {}", journal.from.string(), ec.message()));
  Status status;
  for (const auto& name : names) {
    if (auto removed = remover.remove_tree(name); !removed) {
      logging::log(Area::Tasks, "library move: {}", removed.error());
      if (status) status = removed;
    }
  }
  (void)sync_dir(journal.from);
  return status;
}

Status switch_and_finish(const fs::path& app_data_dir, MoveJournal& journal, const MoveOptions& options) {
  if (auto saved = replace_file(app_data_dir / "media_root.txt", journal.entered, 0644); !saved) {
    return fail(fmt::format("the location couldn't be saved: {}", saved.error()));
  }
  journal.phase = "removing";
  if (auto noted = write_journal(app_data_dir, journal); !noted) return noted;
  if (auto held = step(options, "switched"); !held) return held;
  if (auto removed = remove_old_files(journal, options); !removed) return removed;
  remove_journal(app_data_dir);
  return {};
}

}  // namespace

std::optional<MoveJournal> read_move_journal(const fs::path& app_data_dir) {
  std::ifstream in(app_data_dir / kMoveJournalName, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Parsing without exceptions gives a discarded value for broken text, which is not an object and
  // so falls under the next check.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  try {
    MoveJournal journal;
    journal.from = parsed.at("from").get<std::string>();
    journal.to = parsed.at("to").get<std::string>();
    journal.entered = parsed.at("entered").get<std::string>();
    journal.phase = parsed.at("phase").get<std::string>();
    journal.entries = parsed.at("entries").get<std::vector<std::string>>();
    // A relative path would depend on the process's current folder, and files are deleted by these
    // paths. An empty path is relative too and is refused here.
    if (journal.from.is_relative() || journal.to.is_relative()) return std::nullopt;
    return journal;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

Status run_library_move(const fs::path& app_data_dir, MoveJournal journal, const MoveOptions& options) {
  journal.phase = "copying";
  if (auto noted = write_journal(app_data_dir, journal); !noted) {
    return fail(fmt::format("Move failed, nothing was changed: {}", noted.error()));
  }
  auto undo = [&](const std::string& error) -> Status {
    // A journal left at "switching" would have the next start finish the move that failed here.
    if (journal.phase != "copying") {
      journal.phase = "copying";
      (void)write_journal(app_data_dir, journal);
    }
    std::string report = undo_copies(journal, options);
    // The journal is kept at "copying", so settle_library_move tries the rollback again.
    if (!report.empty()) return fail(fmt::format("Move failed AND the rollback was incomplete: {}{}", error, report));
    remove_journal(app_data_dir);
    return fail(fmt::format("Move failed, nothing was changed: {}", error));
  };

  Placer placer(options);
  for (const auto& name : journal.entries) {
    if (auto placed = place_tree(placer, journal.from, journal.to, name); !placed) return undo(placed.error());
  }
  // The top-level names are flushed before the phase moves on, because from "switching" a restart
  // relies on the copies being complete.
  if (auto synced = sync_dir(journal.to); !synced) return undo(synced.error());

  // Noted before media_root.txt changes: after a crash between the two it does not matter whether
  // the file was replaced, as both cases are finished forward.
  journal.phase = "switching";
  if (auto noted = write_journal(app_data_dir, journal); !noted) return undo(noted.error());
  if (auto saved = replace_file(app_data_dir / "media_root.txt", journal.entered, 0644); !saved) {
    return undo(fmt::format("the location couldn't be saved: {}", saved.error()));
  }
  journal.phase = "removing";
  // media_root.txt already names the new folder: from here on the move is finished, never undone.
  (void)write_journal(app_data_dir, journal);
  // Still a success for the caller, since the library already lives in the new folder. The journal
  // remains, and settling it removes the old files.
  if (auto held = step(options, "switched"); !held) return {};
  if (auto removed = remove_old_files(journal, options); !removed) return {};  // logged; the next start goes on
  remove_journal(app_data_dir);
  return {};
}

// Gives nothing when there is no journal, a SettledMove starting with false after an undo and with
// true after a finished move. Each failure leaves the journal in place for another try.
Result<std::optional<SettledMove>> settle_library_move(const fs::path& app_data_dir, const MoveOptions& options) {
  std::error_code ec;
  // Asked separately because read_move_journal gives the same empty answer for an absent journal
  // and an unreadable one.
  if (!fs::exists(app_data_dir / kMoveJournalName, ec)) return std::optional<SettledMove>{};
  auto journal = read_move_journal(app_data_dir);
  if (!journal) {
    return fail(fmt::format("{} cannot be read; the library stays where media_root.txt says",
                            (app_data_dir / kMoveJournalName).string()));
  }
  if (journal->phase == "copying") {
    // If the new folder's disk is not mounted, undo_copies would find nothing to delete and the
    // journal would be dropped while the copies still exist.
    if (!fs::is_directory(journal->to, ec)) {
      return fail(fmt::format("the interrupted move's folder {} is not there to be cleaned up", journal->to.string()));
    }
    if (auto report = undo_copies(*journal, options); !report.empty()) {
      return fail(fmt::format("the interrupted move could not be undone:{}", report));
    }
    remove_journal(app_data_dir);
    return std::optional<SettledMove>{SettledMove{false, std::move(*journal)}};
  }
  // An unknown phase tells neither direction, so no file is touched.
  if (journal->phase != "switching" && journal->phase != "removing") {
    return fail(fmt::format("{} names an unknown step \"{}\"", (app_data_dir / kMoveJournalName).string(), journal->phase));
  }
  // Checked before media_root.txt is written, so that it is not pointed at a folder that is not
  // there.
  if (!fs::is_directory(journal->to, ec)) {
    return fail(fmt::format("the library's new folder {} is not there; the move finishes once it is",
                            journal->to.string()));
  }
  if (auto finished = switch_and_finish(app_data_dir, *journal, options); !finished) return fail(finished.error());
  return std::optional<SettledMove>{SettledMove{true, std::move(*journal)}};
}

}  // namespace quorvane::core
