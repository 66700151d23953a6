// The moov box walk over top-level boxes, and the free-space probe.
#include "runtime/media_file_checks.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary and closes at the end of the statement, so the bytes are in the file
// before it is checked.
void write_bytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Writes the size big-endian, as given and not worked out from `payload`, so a case can claim more
// bytes than it holds.
std::string box(std::uint32_t size, const std::string& type, std::size_t payload) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  return out + type + std::string(payload, '\0');
}

// A 32-bit size of 1 says that the real size follows the type in 64 bits. That makes the header 16
// bytes, hence sizes such as 16 + 40.
std::string large_box(std::uint64_t size, const std::string& type, std::size_t payload) {
  std::string out = box(1, type, 0);
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  return out + std::string(payload, '\0');
}

// Sizes 0 and 5 are below the 8-byte header and end the walk, even with a moov behind them. The
// largest 64-bit size, added to offset 32, would wrap round to 31.
TEST(HasMoovAtom, WalksTheTopLevelBoxes) {
  TempDir dir;
  const std::string ftyp = box(32, "ftyp", 24);
  const std::vector<std::pair<std::string, MoovCheck>> cases = {
      {ftyp + large_box(16 + 40, "mdat", 40) + box(8, "moov", 0), MoovCheck::Yes},
      {ftyp + large_box(16 + 40, "mdat", 10), MoovCheck::No},  // cut off inside mdat
      {"", MoovCheck::No},
      {ftyp + box(0, "free", 0) + box(8, "moov", 0), MoovCheck::No},
      {ftyp + box(5, "free", 0) + box(8, "moov", 0), MoovCheck::No},
      {ftyp + box(8, "free", 0) + box(8, "moov", 0), MoovCheck::Yes},
      {ftyp + large_box(16, "free", 0) + box(8, "moov", 0), MoovCheck::Yes},
      {ftyp + large_box(0xFFFFFFFFFFFFFFFFull, "mdat", 0), MoovCheck::No},
      {ftyp.substr(0, 5), MoovCheck::No},
  };
  int n = 0;
  for (const auto& [bytes, expected] : cases) {
    const auto path = dir / ("case" + std::to_string(n++));
    write_bytes(path, bytes);
    EXPECT_EQ(has_moov_atom(path), expected) << "case " << n - 1;
  }
  EXPECT_EQ(has_moov_atom(dir / "missing.mp4"), MoovCheck::Unknown);
}

TEST(FreeDiskBytes, KnowsAnExistingFolderAndNotAMissingOne) {
  EXPECT_TRUE(free_disk_bytes("/").has_value());
  EXPECT_FALSE(free_disk_bytes("/no/such/folder").has_value());
}

}  // namespace
}  // namespace quorvane::testing
