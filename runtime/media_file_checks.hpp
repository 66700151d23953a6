#pragma once
// Checks on a written media file and the volume it lies on, shared by the editor's renders and
// capture finalisation: whether an MP4 file carries its "moov" box (without it the file cannot be
// played; all three answers matter to finalisation), and how much space the volume has left.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace quorvane {

enum class MoovCheck { Yes, No, Unknown };

// Walks the top-level boxes: "moov" found is yes; the end of the file first, or a box size that
// cannot be (0, 2 to 7, or past a signed 64-bit offset), is no; a file that cannot be opened or
// read is unknown.
MoovCheck has_moov_atom(const std::filesystem::path& path);

// Bytes available to an unprivileged user on the volume holding `path`; none when unknown.
std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path);

}  // namespace quorvane
