#pragma once
// The loopback HTTP server of the agent endpoint: 127.0.0.1 only (port 4320 in the app; tests
// take any free port), one thread per connection up to a bound, a guard that keeps web pages
// out, and a route table of exact paths whose handlers answer one JSON value each.
//
// The guard (before any route): a request must name the host it reached as 127.0.0.1,
// localhost or [::1] (the first Host header decides; none at all is refused, since every
// HTTP/1.1 client sends one), and may carry an Origin only when it is the app's own page. So a
// page on another site cannot reach the endpoint through DNS rebinding or a cross-site request;
// POST routes also take only application/json bodies (see jsonrpc.hpp), which a cross-site page
// cannot send without a preflight this server never grants. Local MCP clients need no token.
//
// Beyond the thread bound, a connection is answered 503 and closed, and the server keeps
// serving; a body over the size cap is refused without being read.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/endpoint_port.hpp"
#include "runtime/result.hpp"

namespace quorvane::mcp {

enum class BodyError { Unreadable, TooLarge };

struct LocalRequest {
  std::string method;
  std::string target;  // path and query as sent
  // Name and value; headers of the same name keep their arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  // Reads the whole body, at most once; a body over the cap is not read.
  std::function<std::expected<std::string, BodyError>()> read_body;

  // The value of the first header of that name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
};

// A status and one JSON value, written compactly with object keys in byte order; or no body at
// all (an accepted notification).
struct JsonReply {
  int status = 200;
  nlohmann::json body;
  bool no_body = false;
};

// {"error": text}
JsonReply error_reply(int status, std::string_view text);

using RouteHandler = std::function<JsonReply(const LocalRequest&)>;

// Which pages may call a route, by the Origin they send; a request without Origin (a local
// program) may call any route.
// The Origin of the app's own page, exactly as its web view sends it.
inline constexpr std::string_view kAppPageOrigin = "quorvane://localhost";

enum class Origins {
  AppPage,           // the app's own page (kAppPageOrigin)
  BrowserExtension,  // a browser extension ("chrome-extension://<id>"), never a web page
};

struct Route {
  Route(RouteHandler h, Origins o = Origins::AppPage) : handler(std::move(h)), origins(o) {}
  RouteHandler handler;
  Origins origins;
};
using Routes = std::map<std::string, Route, std::less<>>;

// Routes other subsystems serve on the endpoint, registered as managed state before it starts.
struct LocalRoutes {
  Routes routes;
};

// The Host rule on the first Host header's value: the host part ("[...]" or the text before the
// first ":") must be exactly 127.0.0.1, localhost or [::1]; the port is not examined.
bool host_allowed(std::optional<std::string_view> host);
// "chrome-extension://" and an id of lower-case letters and digits, nothing after it.
bool is_extension_origin(std::string_view origin);
// No Origin, or exactly one of the kind the route takes.
bool origin_allowed(std::optional<std::string_view> origin, Origins origins = Origins::AppPage);
// The target up to the first "?".
std::string_view request_path(std::string_view target);

// The guard (an unknown path takes the app page's Origin rule), then the route of the exact path;
// 403 {"error":"forbidden"}, 404 {"error":"not found"}. The handler checks the method itself.
JsonReply route_local_request(const Routes& routes, const LocalRequest& request);

struct LocalServerOptions {
  std::uint16_t port = kMcpPort;  // 0: any free port
  // Connections served at once; one more is answered 503 and closed.
  std::size_t max_connections = 256;
  // Request bodies above this are refused unread (413).
  std::size_t max_body_bytes = std::size_t{8} << 20;
  // An agent's calls stay on one connection until it has been idle this long; stop() ends the
  // idle ones at once all the same.
  std::chrono::seconds keep_alive_idle{5};
};

class LocalServer {
 public:
  LocalServer(Routes routes, LocalServerOptions options = {});
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own; logs the ready line with the address, or
  // the "not started" line with the error, which is also returned. Returns the port.
  Result<std::uint16_t> start();
  // Stops accepting and ends the idle kept-alive connections at once; waits a little for running
  // requests (each connection ends once answered); requests still running after that finish on
  // their own.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvane::mcp
