#pragma once
// What the servers this process runs on 127.0.0.1 for its own pages refuse before any route, in
// one order: a request whose framing can be read two ways (400), a Host naming another site (403,
// a page elsewhere that rebound its name to 127.0.0.1), then a body it may not send (400 or 413,
// see body_refusal). Every refusal ends its connection, so a body left unread is never read as
// the next request. A template over the HTTP library's request and response types.
#include <cstddef>
#include <optional>
#include <string_view>

#include "runtime/body_limit.hpp"
#include "runtime/loopback_host.hpp"

namespace quorvane {

// True when `response` now holds the refusal; false when the request may be routed.
template <class Request, class Response>
bool refused_before_routing(const Request& request, Response& response, std::size_t body_cap) {
  std::optional<int> status;
  if (ambiguous_request(request)) {
    status = 400;
  } else if (!loopback_host_allowed(request.has_header("Host") ? std::optional<std::string_view>(request.get_header_value("Host"))
                                                              : std::nullopt)) {
    status = 403;
  } else {
    status = body_refusal(request, body_cap);
  }
  if (!status) return false;
  response.status = *status;
  response.set_header("Connection", "close");
  return true;
}

}  // namespace quorvane
