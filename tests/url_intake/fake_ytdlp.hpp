#pragma once
// The fake yt-dlp of this suite (fake_ytdlp.py) installed as an executable named "yt-dlp" in a
// folder of the test's choosing, with its scenario and the calls it recorded.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::testing {

class FakeYtdlp {
 public:
  // Installs the fake as `folder`/yt-dlp (the folder is created).
  explicit FakeYtdlp(const std::filesystem::path& folder) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    std::filesystem::copy_file(std::filesystem::path(QUORVANE_URL_INTAKE_TEST_DIR) / "fake_ytdlp.py", path(),
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(path().c_str(), 0755);
  }

  std::filesystem::path path() const { return folder_ / "yt-dlp"; }
  const std::filesystem::path& folder() const { return folder_; }

  void scenario(const nlohmann::json& value) const { std::ofstream(folder_ / "scenario.json") << value.dump(); }

  // The argument lists of every call so far, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(folder_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      out.push_back(nlohmann::json::parse(line).at("argv").get<std::vector<std::string>>());
    }
    return out;
  }
  std::string last_path_env() const {
    std::ifstream in(folder_ / "calls.jsonl");
    std::string last;
    for (std::string line; std::getline(in, line);) last = nlohmann::json::parse(line).at("path");
    return last;
  }
  // The pid of the child a slow run started, once it is written.
  std::optional<pid_t> child_pid() const { return pid_in("child.pid"); }
  // The child of an "escaped" run that left the process group, once child.pid is written.
  std::optional<pid_t> escaped_pid() const { return pid_in("escaped.pid"); }

 private:
  std::optional<pid_t> pid_in(const char* name) const {
    std::ifstream in(folder_ / name);
    pid_t pid = 0;
    if (in >> pid) return pid;
    return std::nullopt;
  }
  std::filesystem::path folder_;
};

}  // namespace quorvane::testing
