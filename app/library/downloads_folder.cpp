#include "library/downloads_folder.hpp"

#include "runtime/xdg_dirs.hpp"

namespace quorvane::library {

namespace fs = std::filesystem;

Result<fs::path> downloads_dir() {
  auto folder = xdg::downloads_dir();
  if (!folder) return fail("could not determine the home folder");
  return *folder;
}

}  // namespace quorvane::library
