#include "native/cpu_backend.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include <ggml-backend.h>

#include "runtime/log.hpp"

namespace quorvane::native {
namespace {

std::string loaded_module;

ggml_backend_reg_t cpu_registry() {
  ggml_backend_dev_t device = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  return device == nullptr ? nullptr : ggml_backend_dev_backend_reg(device);
}

// The module that holds the registry's code: ggml names the variant only in its file name.
std::string module_of(ggml_backend_reg_t registry) {
  void* symbol = ggml_backend_reg_get_proc_address(registry, "ggml_backend_get_features");
  Dl_info info{};
  if (symbol == nullptr || ::dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return "unknown";
  return std::filesystem::path(info.dli_fname).filename().string();
}

}  // namespace

bool load_cpu_backend() {
  static std::once_flag once;
  std::call_once(once, [] {
    ggml_backend_load_all_from_path(QUORVANE_GGML_MODULE_DIR);
    // An app moved away from its build still finds modules copied beside it.
    if (cpu_registry() == nullptr) ggml_backend_load_all();
    ggml_backend_reg_t registry = cpu_registry();
    if (registry == nullptr) {
      logging::log(logging::Area::App, "no ggml CPU back end found in {} or beside the executable",
                   QUORVANE_GGML_MODULE_DIR);
      return;
    }
    loaded_module = module_of(registry);
    logging::log(logging::Area::App, "ggml CPU back end: {}", loaded_module);
  });
  return cpu_registry() != nullptr;
}

std::string cpu_backend_module() { return loaded_module; }

}  // namespace quorvane::native
