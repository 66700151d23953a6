#include "devtools/session_log.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "devtools/redaction.hpp"
#include "runtime/log.hpp"
#include "runtime/os_error.hpp"

namespace quorvane::devtools {

namespace {

using logging::Area;
using Json = nlohmann::json;

void fill_random(unsigned char* bytes, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = ::getrandom(bytes + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no kernel randomness: a guessable token would let anyone write the log
    }
    filled += static_cast<std::size_t>(n);
  }
}

Status append_line(SessionLog& log, std::string line) {
  line.push_back('\n');
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(log.file.get(), line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

bool is_error_class(const Json& event) {
  auto kind = event.find("kind");
  if (kind == event.end() || !kind->is_string()) return false;
  if (*kind == "error") return true;
  if (*kind != "console") return false;
  auto level = event.find("level");
  return level != event.end() && level->is_string() && *level == "error";
}

}  // namespace

std::uint64_t wall_ms(const Clock& clock) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string new_session_token() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // 248 = 4 * 62: bytes at or above it are drawn again, so every character is equally likely.
  constexpr unsigned kLimit = 248;
  std::string token;
  token.reserve(kTokenLength);
  unsigned char bytes[64];
  while (token.size() < kTokenLength) {
    fill_random(bytes, sizeof bytes);
    for (unsigned char byte : bytes) {
      if (byte >= kLimit) continue;
      token.push_back(kAlphabet[byte % kAlphabet.size()]);
      if (token.size() == kTokenLength) break;
    }
  }
  return token;
}

Result<SessionLog> open_session_log(const std::filesystem::path& path, SessionTarget target,
                                    std::uint64_t anchor_wall_ms) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!file.open()) return fail(os_error_text(errno));
  // An older file of that name keeps its mode on open: the log is private whatever was there.
  (void)::fchmod(file.get(), 0600);
  struct stat info {};
  SessionLog log;
  if (::fstat(file.get(), &info) == 0) log.bytes_written = static_cast<std::uint64_t>(info.st_size);
  log.token = new_session_token();
  log.anchor_wall_ms = anchor_wall_ms;
  log.target = std::move(target);
  log.path = path;
  log.file = std::move(file);
  return log;
}

void open_span(SessionLog& log, std::uint64_t wall_ms) {
  if (!log.spans.empty() && !log.spans.back().end_ms) return;
  log.spans.push_back({wall_ms, std::nullopt});
}

void close_span(SessionLog& log, std::uint64_t wall_ms) {
  if (log.spans.empty() || log.spans.back().end_ms) return;
  auto& span = log.spans.back();
  span.end_ms = std::max(wall_ms, span.start_ms);
}

std::optional<std::uint64_t> timeline_offset(const std::vector<Span>& spans, std::uint64_t wall_ms) {
  std::uint64_t before = 0;
  for (const auto& span : spans) {
    if (wall_ms < span.start_ms) return std::nullopt;
    if (!span.end_ms || wall_ms <= *span.end_ms) return before + (wall_ms - span.start_ms);
    before += *span.end_ms - span.start_ms;
  }
  return std::nullopt;
}

std::size_t truncate_long_strings(Json& value) {
  if (value.is_string()) {
    const auto size = value.get_ref<const std::string&>().size();
    if (size <= kMaxStringBytes) return 0;
    value = fmt::format("[truncated: {} bytes]", size);
    return 1;
  }
  std::size_t replaced = 0;
  if (value.is_array() || value.is_object()) {
    for (auto& element : value) replaced += truncate_long_strings(element);
  }
  return replaced;
}

bool write_devtools_event(SessionLog& log, const Json& line) {
  if (log.stopped) return false;
  std::string text;
  try {
    text = line.dump();
  } catch (const std::exception& error) {
    logging::log(Area::App, "devtools: failed to serialize event: {}", error.what());
    return false;
  }
  if (log.bytes_written + text.size() + 1 > kFileCapBytes) {
    log.stopped = true;
    const Json marker = {{"kind", "marker"}, {"reason", "file-cap"}, {"truncated", true}};
    if (auto written = append_line(log, marker.dump()); !written) {
      logging::log(Area::App, "devtools: failed to write file-cap marker: {}", written.error());
    }
    logging::log(Area::App, "devtools: {} hit the {}MB file cap — telemetry stops, recording continues",
                 log.path.string(), kFileCapBytes / (1024 * 1024));
    return false;
  }
  const std::size_t line_bytes = text.size() + 1;
  if (auto written = append_line(log, std::move(text)); !written) {
    logging::log(Area::App, "devtools: JSONL write failed, disabling further telemetry: {}", written.error());
    log.stopped = true;
    return false;
  }
  log.bytes_written += line_bytes;
  return true;
}

void write_devtools_marker(SessionLog& log, std::string_view reason, std::uint64_t count) {
  (void)write_devtools_event(log, Json{{"kind", "marker"}, {"reason", reason}, {"truncated", count}});
}

void flush_devtools_markers(SessionLog& log) {
  if (log.pending_paused_gap > 0) {
    write_devtools_marker(log, "paused-gap", log.pending_paused_gap);
    log.pending_paused_gap = 0;
  }
  if (log.pending_rate_limit > 0) {
    write_devtools_marker(log, "rate-limit", log.pending_rate_limit);
    log.pending_rate_limit = 0;
  }
}

BatchCounts ingest_devtools_batch(SessionLog& log, std::vector<TimedEvent> events) {
  BatchCounts batch;
  auto drop = [&] {
    ++batch.dropped;
    ++log.dropped;
  };
  for (auto& [event, wall_ms] : events) {
    if (log.stopped) {
      drop();
      continue;
    }
    // Marker lines say where the writer left events out; an event can't pose as one.
    if (const auto kind = event.find("kind"); kind != event.end() && kind->is_string() && *kind == "marker") {
      drop();
      continue;
    }
    (void)redact_credentials(event);
    log.truncated += truncate_long_strings(event);

    const std::uint64_t second = wall_ms / 1000;
    if (second != log.current_second) {
      log.current_second = second;
      log.general_count = 0;
      log.error_count = 0;
    }
    const bool error = is_error_class(event);
    const bool within = error ? log.error_count < kErrorsPerSecond : log.general_count < kGeneralPerSecond;
    if (!within) {
      ++log.pending_rate_limit;
      drop();
      continue;
    }
    const auto offset = timeline_offset(log.spans, wall_ms);
    if (!offset) {
      ++log.pending_paused_gap;
      drop();
      continue;
    }
    ++(error ? log.error_count : log.general_count);
    flush_devtools_markers(log);
    event["offsetMs"] = *offset;
    if (write_devtools_event(log, event)) {
      ++batch.accepted;
      ++log.accepted;
    } else {
      drop();
    }
  }
  return batch;
}

std::string counts_json(const SessionLog& log) {
  return fmt::format(R"({{"accepted":{},"dropped":{},"truncated":{}}})", log.accepted, log.dropped, log.truncated);
}

}  // namespace quorvane::devtools
