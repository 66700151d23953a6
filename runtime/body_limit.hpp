#pragma once
// The request rules of the servers this process runs on 127.0.0.1, applied before any route:
// - a request whose framing can be read two ways (more than one Host or Content-Length header)
//   is refused 400 and its connection ends, so no two readers of it can disagree on where it
//   ends or whom it is for;
// - what a request may send is capped, and a body over the cap is refused before it is read,
//   whether it is declared (Content-Length) or chunked; a method whose routes take no body (a
//   GET, a HEAD, an OPTIONS) may send none;
// - a body sent where no route of its method reads one is refused unread (404, or 405 where
//   other methods serve the path).
// The HTTP library reads a chunked body whole into memory for a route that takes the read body,
// and drains a declared one it refuses; so a listener checks the headers before routing, routes
// every body method to a handler with the library's reader, and its routes read through that
// reader, only up to the cap.
//
// Templates over the HTTP library's request and reader types, so this layer needs no HTTP library.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// Whether the route of this method reads its body itself (through the reader, capped).
inline bool body_read_by_route(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// More than one Host or Content-Length header.
template <class Request>
bool ambiguous_request(const Request& request) {
  return request.get_header_value_count("Host") > 1 || request.get_header_value_count("Content-Length") > 1;
}

// The status to refuse the request with before anything of its body is read, or none: 400 for a
// Content-Length that is not a number, 413 for one over the cap, and 413 for any body (declared
// or chunked) of a method whose routes read none (a GET, a HEAD, an OPTIONS), which the library
// would otherwise read itself.
template <class Request>
std::optional<int> body_refusal(const Request& request, std::size_t cap) {
  if (!body_read_by_route(request.method)) cap = 0;
  if (request.has_header("Transfer-Encoding")) {
    return body_read_by_route(request.method) ? std::nullopt : std::optional<int>(413);
  }
  if (!request.has_header("Content-Length")) return std::nullopt;
  const std::string declared = request.get_header_value("Content-Length");
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
  if (declared.empty() || error != std::errc() || end != declared.data() + declared.size()) return 400;
  if (length > cap) return 413;
  return std::nullopt;
}

template <class Request>
bool has_request_body(const Request& request) {
  if (request.has_header("Transfer-Encoding")) return true;
  const std::string length = request.get_header_value("Content-Length");
  return !length.empty() && length != "0";
}

// Stops this process reading its TCP connection from `remote_port` to `local_port` (the server's
// end of it); false when no such connection is open here. The reply already written stays sent.
bool stop_reading_connection(int local_port, int remote_port);

// For a server's logger, which runs once a reply is written: a reply that says "Connection:
// close" (a refusal, whose body was left unread) ends the connection there. Without this the
// library would go on reading the refused body as the next request, and a body without line
// breaks would be gathered whole into one request line.
template <class Request, class Response>
void end_connection_after_closing_reply(const Request& request, const Response& response) {
  if (response.get_header_value("Connection") == "close") {
    (void)stop_reading_connection(request.local_port, request.remote_port);
  }
}

// A body from this size on (or of a size not declared) is worth giving its memory back for once
// its request is answered (return_free_memory).
inline constexpr std::uint64_t kLargeBodyBytes = std::uint64_t{1} << 20;

template <class Request>
bool large_body(const Request& request) {
  if (request.has_header("Transfer-Encoding")) return true;
  const std::string length = request.get_header_value("Content-Length");
  std::uint64_t declared = 0;
  return std::from_chars(length.data(), length.data() + length.size(), declared).ec == std::errc() &&
         declared >= kLargeBodyBytes;
}

// Registers, after a server's own routes, the answer for a body method at a path no route of that
// method serves: 405 where `served(path)` says other methods serve the path, else 404. The body
// is not read (without a route of its own the library would read it whole first), and the
// connection ends after the reply (the server's logger calls end_connection_after_closing_reply).
template <class Server, class Served>
void refuse_unrouted_bodies(Server& server, Served served) {
  auto refuse = [served](const auto& request, auto& response, const auto& /*reader*/) -> void {
    response.status = served(std::string_view(request.path)) ? 405 : 404;
    response.set_header("Connection", "close");
  };
  server.Post(".*", refuse);
  server.Put(".*", refuse);
  server.Patch(".*", refuse);
  server.Delete(".*", refuse);
}

enum class BodyRead { Read, TooLarge, Unreadable };

// Reads the body through the library's reader into `body`, stopping at the first byte past the
// cap (a chunked body, or one that inflates past what it declared).
template <class Request, class Reader>
BodyRead read_capped_body(const Request& request, const Reader& reader, std::size_t cap, std::string& body) {
  body.clear();
  if (!has_request_body(request)) return BodyRead::Read;
  // A declared length is held at once (within the cap): growing by doubling would hold the
  // last copy beside the new buffer.
  std::uint64_t declared = 0;
  const std::string length = request.get_header_value("Content-Length");
  if (std::from_chars(length.data(), length.data() + length.size(), declared).ec == std::errc() && declared <= cap) {
    body.reserve(static_cast<std::size_t>(declared));
  }
  bool too_large = false;
  const bool read = reader([&](const char* data, std::size_t size) {
    if (size > cap - body.size()) {
      too_large = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  if (too_large) return BodyRead::TooLarge;
  return read ? BodyRead::Read : BodyRead::Unreadable;
}

}  // namespace quorvane
