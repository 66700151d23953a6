/*
 * Hands a file of request cases to a Node script and returns the JSON it prints, with helpers to
 * read JSON files and UTC timestamps. When the signer is not installed or the script fails,
 * run_oracle records a test failure and returns an empty array, so callers should check the size
 * before indexing.
 */
#pragma once
// The independent request signer (@smithy/signature-v4 under node, pinned in tests/share/js):
// signs a table of S3 requests so the application's signatures can be compared with its own.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include <nlohmann/json.hpp>

#include "runtime/subprocess.hpp"

namespace quorvane::testing {

namespace fs = std::filesystem;
using nlohmann::json;

inline const fs::path kShareTests = QUORVANE_SHARE_TEST_DIR;

inline json read_json_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

inline std::chrono::system_clock::time_point parse_utc(const std::string& text) {
  std::tm utc{};
  std::istringstream in(text);
  in >> std::get_time(&utc, "%Y-%m-%dT%H:%M:%SZ");
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  return std::chrono::system_clock::from_time_t(timegm(&utc));
}

inline json run_oracle(const fs::path& cases) {
  if (!fs::exists(kShareTests / "js" / "node_modules" / "@smithy" / "signature-v4")) {
    ADD_FAILURE() << "the pinned signer is not installed: run scripts/setup";
    return json::array();
  }
  auto done = run({.program = QUORVANE_NODE, .args = {(kShareTests / "js" / "sigv4_oracle.mjs").string(), cases.string()},
                   .cwd = (kShareTests / "js").string()});
  if (!done || !done->success()) {
    // Without a result there is only the launch error; otherwise the script's own stderr explains
    // it.
    ADD_FAILURE() << "oracle failed: " << (done ? done->stderr_text : done.error());
    return json::array();
  }
  return json::parse(done->stdout_text);
}

}  // namespace quorvane::testing
