#pragma once
// HTTP(S) requests on libcurl. Safe to call from any number of threads at once.
//
// A non-2xx status is a response, not an error: callers decide what a status means.
// Errors are plain English: "request timed out", "request cancelled", "request stalled: ...",
// "could not connect: <curl's text>", "secure connection failed: <curl's text>", ...
// Request bodies and Authorization headers are never logged.
//
// Tests point real host names at loopback fakes: QUORVANE_HOST_MAP
// ("api.example.com:443=127.0.0.1:8443,other.host:443=127.0.0.1:9000") connects there while
// the URL, Host header and TLS name stay the real ones, and QUORVANE_CA_FILE names the CA
// that signs the fakes' certificates. set_http_overrides() does the same from code.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace quorvane {

// Header fields in order; names compare without regard to case.
class HttpHeaders {
 public:
  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // The first field with this name.
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds total_timeout{0};  // zero: no limit on the whole transfer
  // Fails as stalled when fewer than `low_speed_bytes` per second move for `low_speed_time`.
  std::int64_t low_speed_bytes = 0;  // zero: no stall limit
  std::chrono::seconds low_speed_time{0};
  bool follow_redirects = false;
  // Redirects may lead to https addresses only (downloads whose address came from a trusted
  // https URL must not be sent to plain http).
  bool redirect_https_only = false;
  // Connects to exactly these addresses for the URL's host and port instead of asking the
  // resolver again, so a check made on the resolved addresses still holds at connect time.
  struct Pin {
    std::string host;
    int port = 0;
    std::vector<std::string> addresses;  // numeric IPv4 or IPv6
  };
  std::optional<Pin> pin;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;  // empty when the body went to a file
};

// Bytes moved so far, and the total when the peer announced it.
using HttpProgress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

// A request body read piece by piece while it is sent (large files are never held in memory).
// `read` fills up to the buffer's size and gives the count, 0 only at the end; an error ends the
// transfer with that error's text.
struct HttpBodySource {
  std::uint64_t size = 0;  // sent as the body's length
  std::function<Result<std::size_t>(char* buffer, std::size_t capacity)> read;
};

struct HttpSendOptions {
  HttpProgress on_download;
  HttpProgress on_upload;
  std::stop_token stop;  // a stop request ends the transfer at once with "request cancelled"
  // Streams the body into this file instead of memory; a failed transfer removes the file.
  std::optional<std::filesystem::path> output_file;
  // Hands the body over chunk by chunk as it arrives, with the final response's status, instead
  // of keeping it (output_file must be unset). An error ends the transfer with that error's text.
  std::function<Status(int status, std::string_view chunk)> on_body;
  // Sends this instead of the request's `body` (PUT or POST).
  std::optional<HttpBodySource> body_source;
};

Result<HttpResponse> send(const HttpRequest& request, const HttpSendOptions& options = {});

// One entry of the host map: connections for host:port go to to_host:to_port instead.
struct HostRoute {
  std::string host;
  int port = 0;
  std::string to_host;
  int to_port = 0;
};

// Parses "host:port=to_host:to_port" entries separated by commas.
Result<std::vector<HostRoute>> parse_host_map(std::string_view text);

struct HttpOverrides {
  std::optional<std::filesystem::path> ca_file;
  std::vector<HostRoute> routes;
};

// Process-wide test overrides, used before the environment's; an empty value clears them.
void set_http_overrides(HttpOverrides overrides);

}  // namespace quorvane
