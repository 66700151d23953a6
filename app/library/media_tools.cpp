#include "library/media_tools.hpp"

#include "library/library_files.hpp"
#include "runtime/find_tool.hpp"

namespace quorvane::library {

SubprocessOptions tool_command(std::string program) {
  SubprocessOptions options;
  options.program = std::move(program);
  return options;
}

// The short runs an import or an editor waits for start a session of their own: where the kernel
// shares the processors out by session (autogroup) they are then not held to a share of this
// process's busy threads (a transcription running meanwhile).
bool run_ffmpeg(const std::filesystem::path& output, std::vector<std::string> args) {
  auto command = tool_command(find_tool("ffmpeg"));
  command.new_session = true;
  command.args = std::move(args);
  command.stdout_opts.capture = false;
  command.stderr_opts.capture = false;
  auto completed = run(std::move(command));
  return completed && completed->success() && path_exists(output);
}

std::optional<std::string> run_ffprobe(std::vector<std::string> args) {
  auto command = tool_command(find_tool("ffprobe"));
  command.new_session = true;
  command.args = std::move(args);
  command.stderr_opts.capture = false;
  auto completed = run(std::move(command));
  if (!completed || !completed->success()) return std::nullopt;
  return std::move(completed->stdout_text);
}

}  // namespace quorvane::library
