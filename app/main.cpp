// quorvane entry point.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "runtime/log.hpp"

namespace {

bool want_headless(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--headless") return true;
  }
  const char* env = std::getenv("QUORVANE_HEADLESS");
  return env != nullptr && std::strcmp(env, "1") == 0;
}

// Blocks until SIGINT or SIGTERM arrives; the back end runs on its own threads meanwhile.
int wait_for_termination() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return sig;
}

}  // namespace

int main(int argc, char** argv) {
  using quorvane::logging::Area;
  const bool headless = want_headless(argc, argv);
  quorvane::logging::log(Area::App, "starting ({})", headless ? "headless" : "windowed");
  int sig = wait_for_termination();
  quorvane::logging::log(Area::App, "stopping on signal {}", sig);
  return 0;
}
