// The relaunch replaces the process with a fresh start of the same program and arguments.
// The re-executed copy of this test binary recognises itself by an environment variable and
// reports what it was started with.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands/relaunch.hpp"
#include "support/temp_dir.hpp"

using namespace quorvane;

namespace {

constexpr const char* kReportVariable = "QUORVANE_RELAUNCH_REPORT";

TEST(Relaunch, StartsTheSameProgramAgainInPlace) {
  if (const char* report = std::getenv(kReportVariable)) {
    // The restarted copy: write pid, arguments and open descriptors, then leave at once.
    std::ofstream out(report);
    out << ::getpid() << "\n";
    auto arguments = commands::own_arguments();
    for (const auto& argument : arguments.value()) out << "arg " << argument << "\n";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      out << "fd " << entry.path().filename().string() << "\n";
    }
    out.close();
    std::_Exit(0);
  }

  quorvane::testing::TempDir dir;
  const auto report = dir / "report";
  auto own = commands::own_arguments();
  ASSERT_TRUE(own) << own.error();

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv(kReportVariable, report.c_str(), 1);
    // A descriptor opened without close-on-exec must not survive into the new start.
    int kept = ::open("/dev/null", O_RDONLY);
    if (kept < 0 || ::dup2(kept, 40) < 0) std::_Exit(3);
    auto failed = commands::reexec_self();
    (void)failed;
    std::_Exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::ifstream in(report);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, std::to_string(child)) << "same process, new image";
  std::vector<std::string> arguments;
  std::vector<int> descriptors;
  while (std::getline(in, line)) {
    if (line.starts_with("arg ")) arguments.push_back(line.substr(4));
    if (line.starts_with("fd ")) descriptors.push_back(std::stoi(line.substr(3)));
  }
  EXPECT_EQ(arguments, *own);
  for (int fd : descriptors) EXPECT_NE(fd, 40);
}

}  // namespace
