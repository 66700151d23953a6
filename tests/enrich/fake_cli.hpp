#pragma once
// The fake claude, codex and gemini (fake_cli/fake_ai_tool installed under each name) in a bin
// folder at the front of PATH, with their scenario files and recordings in $HOME/fake-cli. No
// login shell is asked (SHELL names one outside the known list).
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/store_fixture.hpp"
#include "enrich/cli_failures.hpp"

namespace quorvane::enrich::fakes {

class FakeTools {
 public:
  explicit FakeTools(quorvane::testing::TempHome& home) : home_(home) {
    bin_ = home.root() / "bin";
    dir_ = home.home() / "fake-cli";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(dir_);
    const char* path = std::getenv("PATH");
    home.set("PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin"));
    home.set("SHELL", "/nonexistent/tcsh");
  }

  const std::filesystem::path& bin() const { return bin_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Puts the fake in the bin folder under the tool's name.
  std::filesystem::path install(std::string_view tool) const { return install_at(bin_, tool); }
  static std::filesystem::path install_at(const std::filesystem::path& folder, std::string_view tool) {
    std::filesystem::create_directories(folder);
    const auto target = folder / std::string(tool);
    std::filesystem::copy_file(std::filesystem::path(QUORVANE_FAKE_CLI), target,
                               std::filesystem::copy_options::overwrite_existing);
    return target;
  }

  void write(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  std::string read(const std::string& name) const {
    std::ifstream file(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  bool recorded(const std::string& name) const { return std::filesystem::exists(dir_ / name); }

  // The arguments of the tool's last run.
  std::vector<std::string> argv(std::string_view tool) const {
    const std::string raw = read(std::string(tool) + ".argv");
    std::vector<std::string> args;
    std::size_t from = 0;
    for (auto end = raw.find('\0'); end != std::string::npos; end = raw.find('\0', from)) {
      args.push_back(raw.substr(from, end - from));
      from = end + 1;
    }
    return args;
  }
  // The value of a variable in the environment of the tool's last run, if it had it.
  std::optional<std::string> env(std::string_view tool, std::string_view name) const {
    const std::string all = read(std::string(tool) + ".env");
    const std::string prefix = std::string(name) + "=";
    std::size_t from = 0;
    while (from < all.size()) {
      const auto end = all.find('\n', from);
      const std::string line = all.substr(from, end == std::string::npos ? std::string::npos : end - from);
      if (line.starts_with(prefix)) return line.substr(prefix.size());
      if (end == std::string::npos) break;
      from = end + 1;
    }
    return std::nullopt;
  }
  int calls(std::string_view tool) const {
    const std::string count = read(std::string(tool) + ".count");
    return count.empty() ? 0 : std::stoi(count);
  }

 private:
  quorvane::testing::TempHome& home_;
  std::filesystem::path bin_;
  std::filesystem::path dir_;
};

// {"title":..., "summary":..., "chapters":[...], "tasks":[...]}: a reply every tool may carry.
inline std::string good_reply(const std::string& title = "Quarterly plan") {
  return R"({"title":")" + title +
         R"(","summary":"The team plans the quarter.","chapters":[{"start_ms":0,"title":"Start"},{"start_ms":5000,"title":"Plan"}],"tasks":[{"text":"Send the deck","start_ms":5000,"assignee":"Ana"}]})";
}

}  // namespace quorvane::enrich::fakes
