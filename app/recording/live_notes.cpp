// Notes taken while recording: one JSON line each in the recording's notes sidecar, stamped with
// the recorded time. The sidecar holds private text: it is created 0600, whatever the umask.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "finish/working_folder.hpp"
#include "recording/recording_session.hpp"
#include "runtime/log.hpp"

namespace quorvane::recording {

namespace {

// Appends the line in one write, so concurrent notes land as whole lines.
Status append_line(const fs::path& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  const ssize_t written = ::write(fd, line.data(), line.size());
  const int write_errno = errno;
  ::close(fd);
  if (written < 0) return fail(std::strerror(write_errno));
  if (static_cast<std::size_t>(written) != line.size()) return fail("short write");
  return {};
}

}  // namespace

Status RecordingSession::note_live(const std::string& text, const std::string& source) {
  if (text.size() > kNoteCapBytes) {
    return fail(fmt::format("note text is {} bytes, over the {}-byte cap", text.size(), kNoteCapBytes));
  }
  if (source != "app" && source != "extension") return fail(fmt::format("unknown note source: {}", source));
  std::int64_t offset_ms = 0;
  std::string stem;
  {
    std::lock_guard lock(state_.mutex);
    if (!state_.live) return fail("not recording");
    offset_ms = whole_ms(state_.live->elapsed(clock_.now()));
    stem = state_.live->stem;
  }
  auto folder = finish::captures_pending_dir();
  if (!folder) return fail(folder.error());
  nlohmann::ordered_json note;
  note["offsetMs"] = offset_ms;
  note["text"] = text;
  note["source"] = source;
  std::string line = note.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (auto appended = append_line(finish::notes_sidecar_path(*folder, stem), line); !appended) {
    logging::log(logging::Area::App, "note_live: could not record note ({}) — recording is unaffected",
                 appended.error());
    return fail(fmt::format("note could not be saved: {}", appended.error()));
  }
  return {};
}

}  // namespace quorvane::recording
