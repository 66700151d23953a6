#pragma once
// Damage as a failing disk or a stray write leaves it in a closed SQLite file: 200 bytes flipped
// at the start of a page (its header and cell pointers).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/sqlite.hpp"

namespace quorvane::testing {

// Flips the second leaf page of the table or index `name` (its first when it has one only);
// `cells` receives how many rows (or index entries) that page held.
inline void flip_page_of(const std::filesystem::path& db_path, const std::string& name, std::int64_t* cells = nullptr) {
  std::int64_t page = 0;
  std::int64_t page_size = 0;
  {
    auto db = sqlite::Database::open(db_path, sqlite::OpenMode::ReadOnly);
    ASSERT_TRUE(db) << db.error();
    auto read = [&](const std::string& sql) -> std::int64_t {
      auto statement = db->prepare(sql);
      if (!statement) return -1;
      auto stepped = statement->step();
      return stepped && *stepped == sqlite::Step::Row ? statement->column_int64(0) : -1;
    };
    page_size = read("PRAGMA page_size");
    const std::string leaves = "SELECT pageno FROM dbstat WHERE name = '" + name + "' AND pagetype = 'leaf' ORDER BY pageno";
    page = read(leaves + " LIMIT 1 OFFSET 1");
    if (page < 0) page = read(leaves + " LIMIT 1");
    if (cells != nullptr) *cells = read("SELECT ncell FROM dbstat WHERE pageno = " + std::to_string(page));
  }
  ASSERT_GT(page, 1) << name;
  ASSERT_GT(page_size, 0);
  std::fstream file(db_path, std::ios::in | std::ios::out | std::ios::binary);
  const std::streamoff at = (page - 1) * page_size;
  std::string bytes(200, '\0');
  file.seekg(at);
  file.read(bytes.data(), 200);
  for (char& byte : bytes) byte = static_cast<char>(~byte);
  file.seekp(at);
  file.write(bytes.data(), 200);
  ASSERT_TRUE(file.good());
}

}  // namespace quorvane::testing
