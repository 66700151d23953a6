#pragma once
// The body rule of the servers this process runs on 127.0.0.1: what a request may send is capped,
// and a body over the cap is refused before it is read, whether it is declared (Content-Length)
// or chunked. The HTTP library reads a chunked body whole into memory for a route that takes the
// read body, and drains a declared one it refuses; so a listener checks the headers before
// routing, and its routes that take a body read it themselves, through the library's reader,
// only up to the cap.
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

// The status to refuse the request with before anything of its body is read, or none: 400 for a
// Content-Length that is not a number, 413 for one over the cap, and 413 for a chunked body on a
// route that would let the library read it (a GET, a HEAD, an OPTIONS).
template <class Request>
std::optional<int> body_refusal(const Request& request, std::size_t cap) {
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

enum class BodyRead { Read, TooLarge, Unreadable };

// Reads the body through the library's reader into `body`, stopping at the first byte past the
// cap (a chunked body, or one that inflates past what it declared).
template <class Request, class Reader>
BodyRead read_capped_body(const Request& request, const Reader& reader, std::size_t cap, std::string& body) {
  body.clear();
  if (!has_request_body(request)) return BodyRead::Read;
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
