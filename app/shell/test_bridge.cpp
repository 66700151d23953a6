#include "shell/test_bridge.hpp"

#include <httplib.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/body_limit.hpp"
#include "runtime/free_memory.hpp"
#include "runtime/loopback_connections.hpp"
#include "runtime/request_guard.hpp"
#include "runtime/serving_thread.hpp"
#include "runtime/log.hpp"
#include "runtime/os_error.hpp"
#include "shell/invoke_key.hpp"
#include "shell/media_http.hpp"
#include "shell/shell.hpp"

namespace quorvane::shell {
namespace {

constexpr const char* kKeyHeader = "x-quorvane-key";

// Every open event stream and every idle keep-alive connection holds one worker, and a test
// runs several pages at once, each with its stream and up to six connections of the browser.
// With cpp-httplib's 8 workers the next request would wait for one to come free.
constexpr std::size_t kWorkers = 64;
// A browser opening its connections in a burst while the accepting thread is not scheduled
// (a loaded machine) must not find the queue full: cpp-httplib listens with room for 5.
constexpr int kListenBacklog = 128;
constexpr std::size_t kRequestsPerConnection = 10'000;
// Command arguments are small; the largest a page sends are edit documents.
constexpr std::size_t kMaxBodyBytes = 64u << 20;

void send_json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

std::string reply_json(bool ok, const std::string& json_text) {
  return ok ? R"({"ok":true,"value":)" + json_text + "}" : R"({"ok":false,"error":)" + json_text + "}";
}

constexpr const char* kQuitting = "the app is quitting";

// The reply to one call: the command's, or the quit's, whichever comes first.
struct Answer {
  std::promise<std::string> promise;
  std::mutex mutex;
  bool given = false;
  void give(std::string text) {
    std::lock_guard lock(mutex);
    if (given) return;
    given = true;
    promise.set_value(std::move(text));
  }
};

// One event stream (one page); events queue here until the stream writes them.
struct Stream {
  std::string label;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> pending;
  bool closed = false;
};

}  // namespace

struct TestBridge::Impl {
  HeadlessShell& shell;
  TestBridgeOptions options;
  httplib::Server server;
  std::thread thread;
  uint64_t subscription = 0;
  std::mutex streams_mutex;
  std::vector<std::shared_ptr<Stream>> streams;

  Impl(HeadlessShell& s, TestBridgeOptions o) : shell(s), options(std::move(o)) {
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server.set_keep_alive_max_count(kRequestsPerConnection);
    server.set_keep_alive_timeout(static_cast<time_t>(options.keep_alive_idle.count()));
    // A reply is written as headers then body: with Nagle's rule the body waits for the client's
    // delayed ack of the headers, ~40 ms on every call of a kept connection.
    server.set_tcp_nodelay(true);
    // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, with which a second app binds
    // the same port beside the first and calls reach either.
    server.set_socket_options([this](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      listening_socket = sock;
    });
  }

  // Listening again on the bound socket only changes its backlog.
  bool widen_backlog() const { return listening_socket >= 0 && ::listen(listening_socket, kListenBacklog) == 0; }

  socket_t listening_socket = -1;
  uint16_t port = 0;
  ConnectionActivity activity;
  std::mutex answers_mutex;
  std::vector<std::shared_ptr<Answer>> answers;
  bool stopping = false;  // guarded by answers_mutex
  std::atomic<bool> serving_ended = false;

  bool header_key_ok(const httplib::Request& req) const {
    return invoke_key_header_matches(shell.invoke_key(), req.get_header_value(kKeyHeader)) &&
           req.remote_addr == "127.0.0.1";
  }

  bool key_ok(const httplib::Request& req, const std::string& given) const {
    return invoke_key_matches(shell.invoke_key(), given) && req.remote_addr == "127.0.0.1";
  }

  void routes() {
    // Like the agent endpoint: a page elsewhere that rebinds its name to 127.0.0.1 is refused.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // A declared body past the cap is answered 413 before any of it is read; a chunked one is
      // read by its route, up to the cap, or refused unread where no route reads it.
      if (refused_before_routing(req, res, kMaxBodyBytes)) return httplib::Server::HandlerResponse::Handled;
      activity.begin(req.remote_port);  // cleared once the reply is written
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_payload_max_length(kMaxBodyBytes);
    // Stopping leaves a request being answered to finish; the idle connections end at once. The
    // logger runs once the reply is on the wire: a connection ended sooner would lose it.
    server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      activity.end(req.remote_port);
      end_connection_after_closing_reply(req, res);
      // What a large body held (its text, its parse, the call's arguments) is freed soon after
      // the reply; the threads' arenas would keep it.
      if (large_body(req)) return_free_memory_soon();
    });
    server.Get(R"(/(index\.html)?)", [this](const httplib::Request&, httplib::Response& res) { serve_asset("/index.html", res); });
    server.Get(R"(/assets/.+)", [this](const httplib::Request& req, httplib::Response& res) { serve_asset(req.path, res); });
    server.Post("/invoke", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      if (!header_key_ok(req)) {
        send_json(res, 403, reply_json(false, nlohmann::json("invalid invoke key").dump()));
        res.set_header("Connection", "close");
        return;
      }
      if (auto body = read_body(req, res, reader)) invoke(req, *body, res);
    });
    server.Post("/emit", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      if (!header_key_ok(req)) {
        send_json(res, 403, reply_json(false, nlohmann::json("invalid invoke key").dump()));
        res.set_header("Connection", "close");
        return;
      }
      if (auto body = read_body(req, res, reader)) emit(*body, res);
    });
    server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { events(req, res); });
    add_media_route(server, [this] { return shell.invoke_key(); }, options.library_folder);
    refuse_unrouted_bodies(server, [](std::string_view path) {
      return path == "/" || path == "/index.html" || path == "/events" || path == "/invoke" || path == "/emit" ||
             path.starts_with("/assets/") || path.starts_with("/media/");
    });
  }

  void serve_asset(const std::string& path, httplib::Response& res) {
    auto asset = options.assets ? options.assets(path) : std::nullopt;
    if (!asset) {
      res.status = 404;
      return;
    }
    if (path == "/index.html" && options.command_names) {
      // Before the page's own scripts, which are modules and so run after this one.
      const std::string script = "<script>" + command_list_script(options.command_names()) + "</script>";
      const auto head = asset->bytes.find("<head>");
      asset->bytes.insert(head == std::string::npos ? 0 : head + 6, script);
    }
    res.set_content(std::move(asset->bytes), asset->mime);
  }

  // The body, read up to the cap; none when it was refused (answered here, and the connection
  // ends, since the rest of the body was never read).
  std::optional<std::string> read_body(const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) {
    std::string body;
    const auto read = read_capped_body(req, reader, kMaxBodyBytes, body);
    if (read == BodyRead::Read) return body;
    res.status = read == BodyRead::TooLarge ? 413 : 400;
    res.set_header("Connection", "close");
    return std::nullopt;
  }

  void invoke(const httplib::Request& req, const std::string& body, httplib::Response& res) {
    auto document = strict_json::parse_noting_duplicates(body);
    if (!document || !document->value.is_object() || !document->value.contains("cmd") ||
        !document->value["cmd"].is_string()) {
      send_json(res, 400, reply_json(false, nlohmann::json("the body must be {\"cmd\": text, \"args\": object}").dump()));
      return;
    }
    auto answer = std::make_shared<Answer>();
    auto future = answer->promise.get_future();
    if (!await_answer(answer)) {
      send_json(res, 503, reply_json(false, nlohmann::json(kQuitting).dump()));
      return;
    }
    ipc::Invoke call;
    call.command = document->value["cmd"].get<std::string>();
    // Moved, not copied: the repeated-key notes point at the parsed objects themselves.
    nlohmann::json args = document->value.contains("args") ? std::move(document->value["args"]) : nlohmann::json::object();
    call.payload = strict_json::Document{std::move(args), std::move(document->duplicates)};
    call.window_label = req.has_param("label") ? req.get_param_value("label") : "main";
    call.reply = std::make_shared<ipc::ReplyChannel>(
        [answer](bool ok, std::string text) { answer->give(reply_json(ok, text)); });
    shell.post_main([this, call = std::move(call)]() mutable { options.dispatch(std::move(call)); });
    // A command that never answers must not hold the page's request forever.
    const bool answered = future.wait_for(std::chrono::minutes(10)) == std::future_status::ready;
    forget_answer(answer);
    if (!answered) {
      send_json(res, 504, reply_json(false, nlohmann::json("no answer from the command").dump()));
      return;
    }
    send_json(res, 200, future.get());
  }

  // The answers the page's calls wait for; stop() gives each an error at once, so no call holds
  // the bridge's end while its command runs on (it is stopped with the rest of the app).
  bool await_answer(const std::shared_ptr<Answer>& answer) {
    std::lock_guard lock(answers_mutex);
    if (stopping) return false;
    answers.push_back(answer);
    return true;
  }
  void forget_answer(const std::shared_ptr<Answer>& answer) {
    std::lock_guard lock(answers_mutex);
    std::erase(answers, answer);
  }
  void answer_all_quitting() {
    std::lock_guard lock(answers_mutex);
    stopping = true;
    for (const auto& answer : answers) answer->give(reply_json(false, nlohmann::json(kQuitting).dump()));
    answers.clear();
  }

  void emit(const std::string& text, httplib::Response& res) {
    auto body = parse_strict(text);
    if (!body || !body->is_object() || !body->contains("event") || !(*body)["event"].is_string()) {
      send_json(res, 400, reply_json(false, nlohmann::json("the body must be {\"event\": text, \"payload\": value}").dump()));
      return;
    }
    nlohmann::json payload = body->contains("payload") ? (*body)["payload"] : nlohmann::json();
    std::string name = (*body)["event"].get<std::string>();
    shell.post_main([this, name, payload] { shell.emit_from_window(name, payload); });
    send_json(res, 200, reply_json(true, "null"));
  }

  void events(const httplib::Request& req, httplib::Response& res) {
    if (!key_ok(req, req.get_param_value("key"))) {
      res.status = 403;
      return;
    }
    auto stream = std::make_shared<Stream>();
    stream->label = req.has_param("label") ? req.get_param_value("label") : "main";
    {
      std::lock_guard lock(streams_mutex);
      streams.push_back(stream);
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(stream->mutex);
          stream->cv.wait_for(lock, std::chrono::seconds(1), [&] { return stream->closed || !stream->pending.empty(); });
          if (stream->closed) return false;
          if (stream->pending.empty()) {
            static constexpr char kPing[] = ": ping\n\n";
            return sink.write(kPing, sizeof(kPing) - 1);
          }
          while (!stream->pending.empty()) {
            std::string chunk = "data: " + stream->pending.front() + "\n\n";
            stream->pending.pop_front();
            if (!sink.write(chunk.data(), chunk.size())) return false;
          }
          return true;
        },
        [this, stream](bool) { drop(stream); });
  }

  void publish(const DeliveredEvent& event) {
    std::string data = R"({"event":)" + nlohmann::json(event.name).dump() + R"(,"payload":)" + event.payload_json + "}";
    std::lock_guard lock(streams_mutex);
    for (const auto& stream : streams) {
      if (!event.label.empty() && event.label != stream->label) continue;
      std::lock_guard stream_lock(stream->mutex);
      stream->pending.push_back(data);
      stream->cv.notify_all();
    }
  }

  void drop(const std::shared_ptr<Stream>& stream) {
    {
      std::lock_guard lock(stream->mutex);
      stream->closed = true;
    }
    std::lock_guard lock(streams_mutex);
    std::erase(streams, stream);
  }
};

TestBridge::TestBridge(HeadlessShell& shell, TestBridgeOptions options)
    : impl_(std::make_unique<Impl>(shell, std::move(options))) {
  impl_->routes();
}

TestBridge::~TestBridge() { stop(); }

Result<uint16_t> TestBridge::start() {
  int port = impl_->options.port == 0 ? impl_->server.bind_to_any_port("127.0.0.1")
                                      : (impl_->server.bind_to_port("127.0.0.1", impl_->options.port) ? impl_->options.port : -1);
  if (port < 0) return fail("test bridge: could not listen on 127.0.0.1:" + std::to_string(impl_->options.port));
  if (!impl_->widen_backlog()) return fail("test bridge: could not widen the listen queue: " + os_error_text(errno));
  impl_->port = static_cast<uint16_t>(port);
  impl_->subscription = impl_->shell.subscribe([impl = impl_.get()](const DeliveredEvent& e) { impl->publish(e); });
  impl_->thread = start_serving(impl_->server, impl_->serving_ended);
  return static_cast<uint16_t>(port);
}

void TestBridge::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->shell.unsubscribe(impl_->subscription);
  {
    std::lock_guard lock(impl_->streams_mutex);
    for (const auto& stream : impl_->streams) {
      std::lock_guard stream_lock(stream->mutex);
      stream->closed = true;
      stream->cv.notify_all();
    }
  }
  impl_->answer_all_quitting();
  impl_->server.stop();
  // A kept-alive connection (a page's browser keeps several) would hold the end for its whole
  // keep-alive time.
  join_ending_idle_connections(impl_->thread, impl_->port, impl_->activity);
}

}  // namespace quorvane::shell
