#pragma once
// A file fetched over HTTP(S) into a temporary file, hashed (SHA-256) as it streams; the model
// downloads build on it.
//
// The temporary file is created with the first body byte of a successful response, so a refused
// request leaves none. A transfer that moves no byte for the stall time fails, so a dead
// connection never holds its caller; a stop request ends it at once. What happens to the
// temporary file after a failure is the caller's choice (a write failure or a cancel usually
// removes it, a body broken in transit may stay to be overwritten by the next attempt).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace quorvane {

// The error texts of one kind of download.
struct FetchTexts {
  std::string_view request;  // transport error before the body
  std::string_view http;     // status outside 200-299
  std::string_view create;   // temporary file
  std::string_view body;     // transport error during the body
  std::string_view write;
};

struct FetchRequest {
  std::string url;
  std::filesystem::path tmp;
  FetchTexts texts;
  std::chrono::seconds stall_timeout{60};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds total_timeout{0};
  std::optional<std::uint64_t> size_cap;
  bool reason_phrase = false;  // "{texts.http} 404 Not Found" rather than "{texts.http} 404"
  std::function<bool()> cancelled;  // looked at once per chunk
  std::function<void(std::uint64_t written)> on_written;
  std::stop_token stop;
};

enum class FetchFailure { Request, Http, Create, Body, Write, Cancelled };

struct FetchError {
  FetchFailure kind;
  std::string text;
};

struct Fetched {
  std::uint64_t written = 0;
  std::string sha256;  // lower-case hex
};

std::expected<Fetched, FetchError> fetch_to_file(const FetchRequest& request);

// The standard reason phrase of an HTTP status ("Not Found"); empty for an unknown one.
std::string_view http_reason_phrase(int status);

// https, or plain http to a loopback host (test hosts); no user part in the address.
bool https_or_loopback_url(std::string_view url);

// True when a file system entry at `path` has exactly `size` bytes (a model file counts as
// present by its length alone).
bool model_file_complete(const std::filesystem::path& path, std::uint64_t size);

// Whole mebibytes, the fraction dropped.
inline std::uint64_t whole_mib(std::uint64_t bytes) { return bytes >> 20; }

}  // namespace quorvane
