#include "library/media_tools.hpp"

#include "library/library_files.hpp"
#include "runtime/find_tool.hpp"

namespace quorvane::library {

SubprocessOptions tool_command(std::string program) {
  SubprocessOptions options;
  options.program = std::move(program);
  return options;
}

bool run_ffmpeg(const std::filesystem::path& output, std::vector<std::string> args) {
  auto command = tool_command(find_tool("ffmpeg"));
  command.args = std::move(args);
  command.stdout_opts.capture = false;
  command.stderr_opts.capture = false;
  auto completed = run(std::move(command));
  return completed && completed->success() && path_exists(output);
}

std::optional<std::string> run_ffprobe(std::vector<std::string> args) {
  auto command = tool_command(find_tool("ffprobe"));
  command.args = std::move(args);
  command.stderr_opts.capture = false;
  auto completed = run(std::move(command));
  if (!completed || !completed->success()) return std::nullopt;
  return std::move(completed->stdout_text);
}

}  // namespace quorvane::library
