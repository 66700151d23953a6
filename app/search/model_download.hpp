#pragma once
// Fetches one model file into a cache folder: downloaded next to its place as ".tmp", checked
// against the size and SHA-256 given for it, then renamed into place. A file already in place
// (of the expected size, when one is given) is kept.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "runtime/result.hpp"

namespace quorvane::search {

struct DownloadFile {
  std::string url;
  std::filesystem::path destination;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;  // lowercase hex
};

Status ensure_downloaded(const DownloadFile& file, std::stop_token stop = {});

// Lowercase hex digest of a file's bytes.
Result<std::string> sha256_of_file(const std::filesystem::path& path);

}  // namespace quorvane::search
