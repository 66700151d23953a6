#pragma once
// A file being written into the library folder before it has a name there. Where the file
// system allows, it is anonymous (O_TMPFILE): it exists only while this object holds it, so a
// crash at any moment leaves nothing behind, and it appears in the folder only when linked in
// under its final name. Elsewhere it is ".quorvane-import-{uuid}.{ext}", removed by the
// destructor (or, after a crash, by the start-up sweep of old import files).
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "runtime/unique_fd.hpp"

namespace quorvane::core {

class StagedFile {
 public:
  // An empty file for writing in `folder`; `ext` is the lower-cased extension of the final name.
  static Result<StagedFile> create(const std::filesystem::path& folder, std::string_view ext);
  // A file this process already wrote on the folder's file system (a render's output), taken
  // over as it is: linking moves it to its final name, and the destructor removes it when it
  // was not linked.
  static Result<StagedFile> adopt(const std::filesystem::path& folder, const std::filesystem::path& file,
                                  std::string_view ext);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  int fd() const { return fd_.get(); }
  const std::string& ext() const { return ext_; }
  const std::filesystem::path& folder() const { return folder_; }
  // A path other processes (ffprobe, ffmpeg) can open while this object lives.
  std::filesystem::path path() const;

  // Flushes the written bytes to the disk.
  Status sync() const;
  // Gives the file its name in the folder, never replacing what is there, and flushes the
  // folder so the name survives a crash (when that fails the name is removed again).
  // Afterwards the destructor leaves the file alone.
  Status link_as(const std::filesystem::path& final_path);

 private:
  StagedFile(std::filesystem::path folder, std::string ext, UniqueFd fd, std::filesystem::path named);

  std::filesystem::path folder_;
  std::string ext_;
  UniqueFd fd_;
  std::filesystem::path named_;  // empty for an anonymous file
  bool linked_ = false;
};

// How a staged file's bytes, and the folders that receive library files, are flushed: fsync,
// unless a test puts an observer in its place to see that, and when, a writer asks for the
// flush (a folder's flush gets the folder's descriptor). It returns 0 or sets errno, as fsync
// does; nullptr puts fsync back.
using FlushFunction = int (*)(int fd);
void set_staged_flush_function(FlushFunction function);

// fsync of a folder, so that names created or removed in it are on the disk.
Status sync_folder(const std::filesystem::path& folder);

}  // namespace quorvane::core
