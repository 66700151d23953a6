#pragma once
// The top-level boxes of a recorder's fragmented MP4/QuickTime file, as a crash leaves it: a
// header (ftyp, an empty moov), then one moof + mdat pair per fragment, the last of which may be
// cut short. Recovery keeps the complete fragments and drops the rest, so the salvaged file
// plays to its end and its duration is what it holds.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "runtime/result.hpp"

namespace quorvane {

struct FragmentLayout {
  std::uint64_t file_size = 0;
  // Where the last complete box ends that is not a fragment header still waiting for its data.
  std::uint64_t complete_end = 0;
  std::uint64_t fragments = 0;  // complete moof + mdat pairs
  // Some complete mdat carries bytes: there are samples to save.
  bool holds_media = false;
};

// nullopt when the file cannot be read.
std::optional<FragmentLayout> read_fragment_layout(const std::filesystem::path& path);

// Cuts the file after its last complete fragment (nothing to do when it ends there already).
// True when it was cut.
Result<bool> cut_to_complete_fragments(const std::filesystem::path& path);

}  // namespace quorvane
