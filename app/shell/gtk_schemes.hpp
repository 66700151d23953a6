#pragma once
// The windowed shell's two custom schemes: "quorvane" serves the embedded page, "media" serves
// library files with byte ranges (answers made and streamed off the main thread).
#include <filesystem>
#include <functional>
#include <optional>

#include "runtime/task_runtime.hpp"
#include "shell/shell.hpp"

namespace quorvane::shell {

struct SchemeContext {
  Shell& shell;  // answers are finished on its main thread
  std::function<std::optional<std::filesystem::path>()> library_folder;
  TaskRuntime* runtime = nullptr;  // media answers run on its blocking pool; inline without one
};

// Registers both schemes on the default web context, secure and CORS-enabled, and makes
// `context` the one they serve from until it is unregistered (or another is registered).
void register_page_schemes(SchemeContext& context);
void unregister_page_schemes(SchemeContext& context);

}  // namespace quorvane::shell
