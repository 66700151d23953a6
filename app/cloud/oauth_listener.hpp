#pragma once
// The sign-in's one-shot listener on 127.0.0.1:8976, the browser's redirect target.
//
// A callback counts only when its `state` equals this sign-in's state (compared in constant
// time); a request with a wrong or missing state gets 400 with an empty body and the wait goes
// on, so nothing but the browser that was sent to sign in can cancel or finish the sign-in.
// A request whose Host is not 127.0.0.1, localhost or [::1] gets 403; a body over 8 KiB (the
// callback needs none), declared or chunked, gets 413 before it is read and ends the connection.
// Other paths get 404, a right-state callback without `code` or `error` gets 400; neither ends
// the wait. A right-state `error` cancels: the wait ends once the cancel page has been written
// to the browser. A right-state `code` ends the wait, and the browser is held until the caller
// has exchanged the code: it then sees the success page, or a failure page when the exchange
// failed; the listener closes only after that page is written. Neither wait outlasts 10 s.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace quorvane::cloud {

inline constexpr int kOAuthPort = 8976;
inline constexpr std::string_view kRedirectUri = "http://localhost:8976/oauth/callback";

// What ended the wait.
enum class CallbackEnd { Code, Cancelled, TimedOut };

struct CallbackOutcome {
  CallbackEnd end = CallbackEnd::TimedOut;
  std::string code;
};

// The pages, each a small HTML document.
std::string signed_in_page();
std::string cancelled_page();
std::string sign_in_failed_page();

class OAuthListener {
 public:
  // Binds 127.0.0.1:8976 and serves at once; none when the port cannot be bound or served.
  static std::unique_ptr<OAuthListener> bind(std::string expected_state, int port = kOAuthPort);
  ~OAuthListener();
  OAuthListener(const OAuthListener&) = delete;
  OAuthListener& operator=(const OAuthListener&) = delete;

  // Blocks until a right-state callback arrives or the limit passes.
  CallbackOutcome wait(std::chrono::steady_clock::duration limit);
  // Answers the browser held by a Code outcome: the success page or the failure page.
  void finish(bool signed_in);

 private:
  OAuthListener(std::string expected_state, std::unique_ptr<httplib::Server> server);
  void handle(const httplib::Request& request, httplib::Response& response);

  std::string expected_state_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> serving_ended_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<CallbackOutcome> outcome_;
  std::optional<bool> finished_;
  // The right-state callback that ended the wait, until its page is written; compared, never read.
  const httplib::Request* deciding_ = nullptr;
  bool page_sent_ = false;
};

}  // namespace quorvane::cloud
