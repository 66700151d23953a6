#include "cloud/oauth_listener.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "cloud/cloud_text.hpp"
#include "runtime/body_limit.hpp"
#include "runtime/request_guard.hpp"
#include "runtime/serving_thread.hpp"

namespace quorvane::cloud {

namespace {

constexpr const char* kPageStyle =
    "body{font-family:system-ui,-apple-system,sans-serif;background:#0f0f11;color:#f4f4f5;display:flex;"
    "align-items:center;justify-content:center;min-height:100vh;margin:0}"
    ".card{text-align:center;max-width:360px;padding:40px}h1{font-size:22px;margin:0 0 10px}"
    "p{color:#a1a1aa;font-size:15px;line-height:1.5}";

std::string page(std::string_view heading, std::string_view paragraph, std::string_view script) {
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>quorvane</title><style>{}</style></head>"
      "<body><div class=\"card\"><h1>{}</h1><p>{}</p></div>{}</body></html>",
      kPageStyle, heading, paragraph, script.empty() ? "" : fmt::format("<script>{}</script>", script));
}

void html(httplib::Response& response, const std::string& body) {
  response.status = 200;
  response.set_content(body, "text/html; charset=utf-8");
}

constexpr std::string_view kCallbackPath = "/oauth/callback";

// The callback carries all it says in its query; a body is only ever something else's.
constexpr std::size_t kMaxBodyBytes = 8 * 1024;

// How long a browser is held while the code is exchanged (the exchange itself is limited to 30 s).
constexpr auto kHoldLimit = std::chrono::seconds(120);

// How long the end of a sign-in waits for its page to reach the browser (a browser that went
// away mid-answer must not hold the sign-in).
constexpr auto kPageLimit = std::chrono::seconds(10);

}  // namespace

std::string signed_in_page() {
  return page("You&rsquo;re signed in &#10003;", "You can close this tab and return to quorvane.",
              "setTimeout(function(){window.close()},1500)");
}
std::string cancelled_page() {
  return page("Sign-in cancelled", "You can close this tab. Head back to quorvane to try again.", "");
}
std::string sign_in_failed_page() {
  return page("Sign-in failed", "You can close this tab. Head back to quorvane to try again.", "");
}

std::unique_ptr<OAuthListener> OAuthListener::bind(std::string expected_state, int port) {
  auto server = std::make_unique<httplib::Server>();
  // No SO_REUSEPORT (the library's default): a second sign-in, or any other socket, must not be
  // able to share the port while this one waits.
  server->set_socket_options([](auto sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  if (!server->bind_to_port("127.0.0.1", port)) return nullptr;
  std::unique_ptr<OAuthListener> listener(new OAuthListener(std::move(expected_state), std::move(server)));
  // A loop that ended before it served would leave the browser's redirect unanswered.
  if (listener->serving_ended_) return nullptr;
  return listener;
}

OAuthListener::OAuthListener(std::string expected_state, std::unique_ptr<httplib::Server> server)
    : expected_state_(std::move(expected_state)), server_(std::move(server)) {
  // One request per connection, so a browser's idle connection never holds the stop.
  server_->set_keep_alive_max_count(1);
  // A page elsewhere that rebinds its name to 127.0.0.1 carries its own host, and is refused
  // before anything is read; so is a body over the cap, before any of it is read.
  server_->set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    return refused_before_routing(request, response, kMaxBodyBytes) ? httplib::Server::HandlerResponse::Handled
                                                                    : httplib::Server::HandlerResponse::Unhandled;
  });
  auto handler = [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); };
  // Methods with a body read it here, capped (a chunked one declares nothing), and drop it; on
  // any other path than the callback's the body is not read at all.
  auto with_body = [this](const httplib::Request& request, httplib::Response& response,
                          const httplib::ContentReader& reader) {
    if (request.path != kCallbackPath) {
      response.status = 404;
      response.set_header("Connection", "close");
      return;
    }
    std::string body;
    if (const auto read = read_capped_body(request, reader, kMaxBodyBytes, body); read != BodyRead::Read) {
      response.status = read == BodyRead::TooLarge ? 413 : 400;
      response.set_header("Connection", "close");
      return;
    }
    handle(request, response);
  };
  // The library logs a request once its answer is written: the deciding callback's page is then
  // with the browser, and the sign-in may answer and close the listener.
  server_->set_logger([this](const httplib::Request& request, const httplib::Response&) {
    std::lock_guard lock(mutex_);
    if (&request != deciding_) return;
    deciding_ = nullptr;
    page_sent_ = true;
    changed_.notify_all();
  });
  server_->Get(".*", handler);
  server_->Options(".*", handler);
  server_->Post(".*", with_body);
  server_->Put(".*", with_body);
  server_->Delete(".*", with_body);
  server_->Patch(".*", with_body);
  thread_ = start_serving(*server_, serving_ended_);
}

OAuthListener::~OAuthListener() {
  finish(false);
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPageLimit, [this] { return deciding_ == nullptr; });
  }
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void OAuthListener::handle(const httplib::Request& request, httplib::Response& response) {
  const std::string& target = request.target;
  const auto question = target.find('?');
  if (target.substr(0, question) != kCallbackPath) {
    response.status = 404;
    return;
  }
  std::optional<std::string> code, state, error;
  if (question != std::string::npos) {
    std::string_view query = std::string_view(target).substr(question + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view piece = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (piece.empty()) continue;
      auto eq = piece.find('=');
      std::string key = form_decode(piece.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
      if (key == "code") code = std::move(value);
      else if (key == "state") state = std::move(value);
      else if (key == "error") error = std::move(value);
    }
  }
  std::unique_lock lock(mutex_);
  if (outcome_ || !state || !constant_time_equals(*state, expected_state_)) {
    response.status = 400;
    return;
  }
  deciding_ = &request;
  if (error) {
    outcome_ = CallbackOutcome{CallbackEnd::Cancelled, {}};
    changed_.notify_all();
    html(response, cancelled_page());
    return;
  }
  if (!code) {
    deciding_ = nullptr;
    response.status = 400;
    return;
  }
  outcome_ = CallbackOutcome{CallbackEnd::Code, *code};
  changed_.notify_all();
  changed_.wait_for(lock, kHoldLimit, [this] { return finished_.has_value(); });
  html(response, finished_.value_or(false) ? signed_in_page() : sign_in_failed_page());
}

CallbackOutcome OAuthListener::wait(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [this] { return outcome_.has_value(); })) {
    // Later callbacks are refused: the sign-in is over.
    outcome_ = CallbackOutcome{CallbackEnd::TimedOut, {}};
  }
  // A cancel is answered once the browser has its cancel page, so the user's tab and the app
  // say the same thing at the same time.
  if (outcome_->end == CallbackEnd::Cancelled) {
    changed_.wait_for(lock, kPageLimit, [this] { return page_sent_; });
  }
  return *outcome_;
}

void OAuthListener::finish(bool signed_in) {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  finished_ = signed_in;
  changed_.notify_all();
}

}  // namespace quorvane::cloud
