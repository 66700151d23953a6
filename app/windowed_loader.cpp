#include <dlfcn.h>

#include <system_error>

#include "windowed_platform.hpp"

namespace quorvane {

Result<const WindowedPlatform*> load_windowed_platform() {
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("cannot find the program's folder: " + error.message());
  const auto path = executable.parent_path() / kWindowedModule;
  // Kept loaded for the process's life: windows and their callbacks run its code until exit.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return fail("cannot load the windowed shell: " + std::string(::dlerror()));
  using Entry = const WindowedPlatform* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(module, kWindowedEntry));
  if (entry == nullptr) return fail("cannot load the windowed shell: " + path.string() + " has no " + kWindowedEntry);
  return entry();
}

}  // namespace quorvane
