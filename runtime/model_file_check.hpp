#pragma once
// A downloaded model file judged on disk: by its exact length and, where the catalogue pins
// one, by its SHA-256. A file of the right length whose bytes are not the pinned ones (a
// zero-filled file, another model of the same size) is damaged: it must never count as
// downloaded.
//
// The digest of a file is computed at most once per version of it (path, device, inode, length,
// modification time) in a process; a download that hashed the bytes while they streamed hands
// its digest over, so the file is never read back.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvane {

enum class ModelFileState { Missing, Complete, Damaged };

// Missing: no file, or another length (a download makes or replaces it). Complete: the length
// matches and the digest, when pinned, too. Damaged: the length matches, the pinned digest not
// (also when the file cannot be read to tell).
ModelFileState model_file_state(const std::filesystem::path& path, std::uint64_t size,
                                const std::optional<std::string>& sha256);

// The digest of the file now at `path` (lower-case hex), as a download computed it.
void remember_file_digest(const std::filesystem::path& path, std::string sha256);

}  // namespace quorvane
