// quorvane-gguf-check FILE: loads a GGUF model and releases it. Exit 0 when it loads; else the
// reason on standard error and exit 1. The application runs it as a child process, so a file
// that crashes or exhausts the loader ends only this program.
#include <cstdio>

#include "enrich/local_generation.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: quorvane-gguf-check FILE\n", stderr);
    return 2;
  }
  auto loaded = quorvane::enrich::validate_gguf(argv[1]);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }
  return 0;
}
