#pragma once
// The `media` URI scheme: serves regular files of the library folder to the web views, with byte ranges.
// Both shells (the WebKitGTK one and the headless bridge) call media_scheme_response on the blocking pool
// and stream the body it returns, so a long recording is never held in memory.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace quorvane {

// The largest slice served in one 206 answer; the player asks again for the bytes that follow.
inline constexpr std::uint64_t kMediaMaxSlice = 2'097'152;

struct MediaRequest {
  std::string method;                // not looked at: every method gets the same answer
  std::string uri;                   // the full URI text, e.g. media://localhost/clips/my%20clip.mp4
  std::optional<std::string> range;  // the value of the Range header, when the request has one
  std::uint64_t max_slice = kMediaMaxSlice;  // the largest 206 body (at least 1)
};

// The body of an answer: a slice of an open file read in chunks, or a few bytes held in memory.
class MediaBody {
 public:
  MediaBody() = default;
  explicit MediaBody(std::string bytes);
  // Takes ownership of `fd` (closed with the body); the body is the file's bytes [offset, offset + length).
  MediaBody(int fd, std::uint64_t offset, std::uint64_t length);
  MediaBody(MediaBody&& other) noexcept;
  MediaBody& operator=(MediaBody&& other) noexcept;
  MediaBody(const MediaBody&) = delete;
  MediaBody& operator=(const MediaBody&) = delete;
  ~MediaBody();

  std::uint64_t size() const { return size_; }
  std::uint64_t remaining() const { return size_ - done_; }

  // Copies the next bytes of the body into `buffer` and returns how many; 0 once all of it was read.
  // A file that became shorter since the answer was made is an error: its headers already promised
  // those bytes, so the shell must abort the answer rather than end it early.
  Result<std::size_t> read(std::span<char> buffer);

 private:
  void close_file();

  int fd_ = -1;
  std::uint64_t offset_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t done_ = 0;
  std::string memory_;
};

struct MediaResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  MediaBody body;

  // The value of header `name` (compared without case), when the answer has it.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Content type chosen from the extension of `file_name` (lower-cased); application/octet-stream otherwise.
std::string_view media_content_type(std::string_view file_name);

// Answers one request for a file of `library_folder`: 200, 206, 404 or 416. Never throws; nothing is logged.
MediaResponse media_scheme_response(const MediaRequest& request, const std::filesystem::path& library_folder);

// The answer while start-up has not yet made the library folder known: 503, no headers, empty body.
MediaResponse media_scheme_not_ready();

}  // namespace quorvane
