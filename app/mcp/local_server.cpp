#include "mcp/local_server.hpp"

#include <httplib.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "runtime/body_limit.hpp"
#include "runtime/free_memory.hpp"
#include "runtime/log.hpp"
#include "runtime/loopback_connections.hpp"
#include "runtime/loopback_host.hpp"
#include "runtime/os_error.hpp"
#include "runtime/serving_thread.hpp"
#include "runtime/text.hpp"

namespace quorvane::mcp {

namespace {

using logging::Area;

// cpp-httplib listens with room for 5 waiting connections; a burst of agents needs more.
constexpr int kListenBacklog = 128;
// How long stop() waits for running requests before leaving them to finish on their own.
constexpr auto kStopGrace = std::chrono::seconds(2);

// Set on a connection's thread when it was accepted beyond the bound.
thread_local bool t_over_bound = false;

}  // namespace

std::optional<std::string_view> LocalRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ascii_ci(key, name)) return value;
  }
  return std::nullopt;
}

JsonReply error_reply(int status, std::string_view text) { return {status, nlohmann::json{{"error", text}}}; }

bool host_allowed(std::optional<std::string_view> host) { return loopback_host_allowed(host); }

bool is_extension_origin(std::string_view origin) {
  constexpr std::string_view kScheme = "chrome-extension://";
  if (!origin.starts_with(kScheme) || origin.size() == kScheme.size()) return false;
  for (char c : origin.substr(kScheme.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool origin_allowed(std::optional<std::string_view> origin, Origins origins) {
  if (!origin) return true;
  switch (origins) {
    case Origins::AppPage:
      return *origin == kAppPageOrigin;
    case Origins::BrowserExtension:
      return is_extension_origin(*origin);
  }
  return false;
}

std::string_view request_path(std::string_view target) { return target.substr(0, target.find('?')); }

JsonReply route_local_request(const Routes& routes, const LocalRequest& request) {
  auto route = routes.find(request_path(request.target));
  const Origins origins = route == routes.end() ? Origins::AppPage : route->second.origins;
  if (!host_allowed(request.header("host")) || !origin_allowed(request.header("origin"), origins)) {
    return error_reply(403, "forbidden");
  }
  if (route == routes.end()) return error_reply(404, "not found");
  return route->second.handler(request);
}

// The idle time-out (the options') bounds how long a kept connection holds its thread; the
// request count is only a backstop.
constexpr std::size_t kKeepAliveRequests = 100000;

struct LocalServer::Impl : std::enable_shared_from_this<LocalServer::Impl> {
  Routes routes;
  LocalServerOptions options;
  httplib::Server server;
  std::thread serving;
  std::atomic<bool> serving_ended = false;
  socket_t listening_socket = INVALID_SOCKET;
  std::uint16_t port = 0;
  ConnectionActivity activity;  // requests being answered, left to finish at stop()

  std::mutex mutex;
  std::condition_variable idle;
  std::size_t connections = 0;
  bool overloaded = false;  // logged once per burst

  Impl(Routes r, LocalServerOptions o) : routes(std::move(r)), options(o) {}

  // One detached thread per connection; beyond the bound the connection still gets a thread,
  // which only answers 503, and when no thread can be made it is answered on the accepting one.
  class ConnectionThreads final : public httplib::TaskQueue {
   public:
    explicit ConnectionThreads(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    void enqueue(std::function<void()> fn) override {
      auto task = std::make_shared<std::function<void()>>(std::move(fn));
      const bool over = impl_->admit();
      try {
        std::thread([impl = impl_, task, over] {
          t_over_bound = over;
          (*task)();
          impl->release();
        }).detach();
      } catch (const std::system_error& error) {
        logging::log(Area::App, "MCP endpoint could not start a request thread: {}", error.what());
        t_over_bound = true;
        (*task)();
        t_over_bound = false;
        impl_->release();
      }
    }

    void shutdown() override {}

   private:
    std::shared_ptr<Impl> impl_;
  };

  bool admit() {
    std::lock_guard lock(mutex);
    const bool over = connections >= options.max_connections;
    ++connections;
    if (over && !overloaded) {
      overloaded = true;
      logging::log(Area::App, "MCP endpoint busy: more than {} connections at once; answering 503",
                   options.max_connections);
    }
    return over;
  }

  void release() {
    std::lock_guard lock(mutex);
    --connections;
    if (connections < options.max_connections) overloaded = false;
    idle.notify_all();
  }

  // A connection whose request is answered during the grace goes idle again: it is ended then.
  void wait_idle(std::chrono::steady_clock::duration grace) {
    const auto until = std::chrono::steady_clock::now() + grace;
    std::unique_lock lock(mutex);
    while (connections != 0 && std::chrono::steady_clock::now() < until) {
      lock.unlock();
      shut_down_idle_connections(port, activity);
      lock.lock();
      idle.wait_for(lock, std::chrono::milliseconds(20), [this] { return connections == 0; });
    }
  }

  static void send(httplib::Response& res, const JsonReply& reply) {
    res.status = reply.status;
    if (reply.no_body) return;
    res.set_content(reply.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
  }

  static bool has_body(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding")) return true;
    const auto length = req.get_header_value("Content-Length");
    return !length.empty() && length != "0";
  }

  LocalRequest request_of(const httplib::Request& req) {
    LocalRequest request;
    request.method = req.method;
    request.target = req.target;
    for (const auto& [name, value] : req.headers) request.headers.emplace_back(name, value);
    return request;
  }

  // A route whose body cpp-httplib has not read: it is read here, through the reader, only when
  // the handler asks and only up to the cap. An unread body ends the connection after the reply.
  // Each route marks its connection busy until its reply is written (the logger clears it):
  // stop() leaves it to answer.
  void serve_streaming(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    activity.begin(req.remote_port);
    LocalRequest request = request_of(req);
    bool consumed = !has_body(req);
    const std::size_t cap = options.max_body_bytes;
    request.read_body = [&]() -> std::expected<std::string, BodyError> {
      if (consumed) return std::string();
      const auto declared = req.get_header_value("Content-Length");
      std::uint64_t length = 0;
      if (!declared.empty()) {
        auto [end, error] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
        if (error != std::errc() || end != declared.data() + declared.size()) return std::unexpected(BodyError::Unreadable);
        if (length > cap) return std::unexpected(BodyError::TooLarge);
      }
      std::string body;
      bool too_large = false;
      const bool read = reader([&](const char* data, std::size_t size) {
        if (body.size() + size > cap) {
          too_large = true;
          return false;
        }
        body.append(data, size);
        return true;
      });
      if (too_large) return std::unexpected(BodyError::TooLarge);
      if (!read) return std::unexpected(BodyError::Unreadable);
      consumed = true;
      return body;
    };
    send(res, route_local_request(routes, request));
    if (!consumed) res.set_header("Connection", "close");
  }

  // Methods whose body cpp-httplib has already read (within the global cap).
  void serve_read(const httplib::Request& req, httplib::Response& res) {
    activity.begin(req.remote_port);
    LocalRequest request = request_of(req);
    request.read_body = [&req]() -> std::expected<std::string, BodyError> { return req.body; };
    send(res, route_local_request(routes, request));
  }

  void install() {
    auto self = this;
    server.new_task_queue = [self] { return new ConnectionThreads(self->shared_from_this()); };
    server.set_payload_max_length(options.max_body_bytes);
    // Replies are small and each is the last write of its exchange; waiting to fill a packet only
    // delays them.
    server.set_tcp_nodelay(true);
    // An agent's calls stay on one connection until it has been idle for the keep-alive
    // time-out; with cpp-httplib's default of five requests, every fifth call paid for a new
    // connection and its thread.
    server.set_keep_alive_max_count(kKeepAliveRequests);
    server.set_keep_alive_timeout(static_cast<time_t>(options.keep_alive_idle.count()));
    // SO_REUSEADDR only: cpp-httplib's defaults add SO_REUSEPORT, with which a second app would
    // bind the same port beside the first instead of being told it is taken.
    server.set_socket_options([self](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      self->listening_socket = sock;
    });
    server.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
      if (t_over_bound) {
        send(res, error_reply(503, "busy: too many requests at once; try again"));
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (ambiguous_request(req)) {
        send(res, error_reply(400, "more than one Host or Content-Length header"));
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }
      // GET and OPTIONS bodies would be read by cpp-httplib before the route: a chunked one
      // whole, whatever its size, a declared one drained. No such route reads one: neither is
      // read.
      if (body_read_by_route(req.method)) return httplib::Server::HandlerResponse::Unhandled;
      const auto refused = body_refusal(req, self->options.max_body_bytes);
      if (!refused) return httplib::Server::HandlerResponse::Unhandled;
      send(res, error_reply(*refused, *refused == 413 ? "request body too large" : "unreadable body"));
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    });
    // Runs once a reply is written. A reply that ends the connection (a refused or unread body)
    // ends it now.
    server.set_logger([self](const httplib::Request& req, const httplib::Response& res) {
      self->activity.end(req.remote_port);
      end_connection_after_closing_reply(req, res);
      if (large_body(req)) return_free_memory_soon();
    });
    // Every method reaches the route table; the table, not the HTTP layer, answers 404 and 405.
    const std::string any = ".*";
    auto streaming = [self](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      self->serve_streaming(req, res, reader);
    };
    auto read = [self](const httplib::Request& req, httplib::Response& res) { self->serve_read(req, res); };
    server.Post(any, streaming);
    server.Put(any, streaming);
    server.Patch(any, streaming);
    server.Delete(any, streaming);
    server.Get(any, read);
    server.Options(any, read);
    // A body over the global cap is refused by cpp-httplib before any route; say so in JSON.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.status == 413) send(res, error_reply(413, "request body too large"));
    });
  }
};

LocalServer::LocalServer(Routes routes, LocalServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(routes), options)) {
  impl_->install();
}

LocalServer::~LocalServer() { stop(); }

Result<std::uint16_t> LocalServer::start() {
  auto& server = impl_->server;
  const std::uint16_t wanted = impl_->options.port;
  errno = 0;
  int port = wanted == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", wanted) ? wanted : -1);
  if (port <= 0) {
    const std::string why = errno != 0 ? os_error_text(errno) : "the address could not be bound";
    logging::log(Area::App, "MCP endpoint not started on :{}: {}", wanted, why);
    return fail(why);
  }
  impl_->port = static_cast<std::uint16_t>(port);
  // Listening again on the bound socket only changes its backlog.
  if (impl_->listening_socket != INVALID_SOCKET) (void)::listen(impl_->listening_socket, kListenBacklog);
  impl_->serving = start_serving(server, impl_->serving_ended);
  logging::log(Area::App, "MCP endpoint ready → http://127.0.0.1:{}/mcp", port);
  return static_cast<std::uint16_t>(port);
}

void LocalServer::stop() {
  if (!impl_->serving.joinable()) return;
  impl_->server.stop();
  // An agent's idle kept-alive connection would hold its thread for the keep-alive time; a
  // request still being answered gets the grace below.
  impl_->serving.join();
  impl_->wait_idle(kStopGrace);
}

}  // namespace quorvane::mcp
