// The Cloudflare sign-in against the fake dashboard and API: a browser played over HTTP follows
// the authorize redirect to the loopback listener. The callback's state is checked first, so a
// forged callback (wrong state, with a code or an error) is refused with 400 and the real one
// still succeeds; the success page comes only after the code exchange succeeded.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "cloud/cf_sign_in.hpp"
#include "cloud/cloud_text.hpp"
#include "cloud/oauth_listener.hpp"
#include "cloud_fixture.hpp"
#include "cloudflare_fake.hpp"
#include "mcp/raw_http.hpp"
#include "runtime/subprocess.hpp"
#include "support/body_flood.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

// The sign-in listens on the one port its redirect is registered with, so two suites on one
// machine (two checkouts, two builds) would take it from each other: each test process holds
// this machine-wide lock while it runs, and the kernel lets go of it when the process ends.
const bool kHoldsTheSignInPort = [] {
  const int fd = ::open("/tmp/quorvane-test-oauth-port.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
}();

struct Visit {
  int status = 0;
  std::string body;
};

// One GET as a browser sends it, following redirects.
Visit browse(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.follow_redirects = true;
  request.total_timeout = std::chrono::seconds(60);
  auto response = send(request);
  if (!response) return {0, response.error()};
  return {response->status, response->body};
}

std::string query_value(const std::string& url, const std::string& key) {
  auto query = url.substr(url.find('?') + 1);
  for (std::size_t start = 0; start < query.size();) {
    auto amp = query.find('&', start);
    auto piece = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    auto eq = piece.find('=');
    if (piece.substr(0, eq) == key) return cloud::form_decode(piece.substr(eq + 1));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return {};
}

const std::string kCallback = "http://localhost:8976/oauth/callback";

class SignInTest : public CloudCommandTest {
 protected:
  void SetUp() override {
    CloudCommandTest::SetUp();
    if (HasFatalFailure()) return;
    manage_cloud(false);
  }
  void TearDown() override { join_browsers(); }

  // Waits for the browser's visits; none when the sign-in never opened the browser.
  void join_browsers() {
    for (auto& thread : browsers_) thread.join();
    browsers_.clear();
  }

  // The user's browser: `steps` run on their own thread with the authorize URL.
  void play(std::function<void(const std::string& url)> steps) {
    browser_ = [this, steps](const std::string& url) { browsers_.emplace_back(steps, url); };
  }

  std::vector<std::thread> browsers_;
  std::vector<Visit> visits_;
  std::mutex visits_mutex_;
  void keep(Visit visit) {
    std::lock_guard lock(visits_mutex_);
    visits_.push_back(std::move(visit));
  }
  CloudflareFake fake_;
};

TEST_F(SignInTest, SignInCompletesWithPkceAndOnlyTheScopesProvisioningUses) {
  play([this](const std::string& url) { keep(browse(url)); });
  EXPECT_EQ(invoke("connect_cloudflare"), ok(R"([{"id":"0123456789abcdef0123456789abcdef","name":"Main"}])"));
  ASSERT_EQ(opened().size(), 1u);
  const std::string url = opened()[0];
  EXPECT_TRUE(url.starts_with("https://dash.cloudflare.com/oauth2/auth?response_type=code&client_id=")) << url;
  // Exactly the seven keys, in this order.
  std::vector<std::string> keys;
  std::string query = url.substr(url.find('?') + 1);
  for (std::size_t start = 0; start <= query.size();) {
    auto amp = query.find('&', start);
    auto piece = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    keys.push_back(piece.substr(0, piece.find('=')));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "state",
                                            "code_challenge", "code_challenge_method"}));
  EXPECT_EQ(query_value(url, "scope"), "account:read workers:write workers_scripts:write offline_access");
  EXPECT_EQ(query_value(url, "redirect_uri"), kCallback);
  EXPECT_EQ(query_value(url, "code_challenge_method"), "S256");
  EXPECT_EQ(query_value(url, "state").size(), 22u);
  EXPECT_EQ(query_value(url, "code_challenge").size(), 43u);
  join_browsers();
  ASSERT_EQ(visits_.size(), 1u);
  EXPECT_EQ(visits_[0].status, 200);
  EXPECT_NE(visits_[0].body.find("You&rsquo;re signed in &#10003;"), std::string::npos);
  ASSERT_EQ(fake_.token_forms.size(), 1u);
  EXPECT_EQ(fake_.token_forms[0]["grant_type"], "authorization_code");
  EXPECT_EQ(fake_.token_forms[0]["code_verifier"].size(), 43u);
  auto session = setup_->state->session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->access_token, "cf-access-1");
  EXPECT_EQ(setup_->state->accounts().size(), 1u);
  // The port is free again.
  EXPECT_NE(cloud::OAuthListener::bind("s"), nullptr);
}

TEST_F(SignInTest, ForgedCallbacksAreRefusedAndTheRealOneStillSucceeds) {
  play([this](const std::string& url) {
    const std::string state = query_value(url, "state");
    std::string wrong = state;
    wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
    keep(browse(kCallback + "?code=forged&state=" + wrong));                  // one character off
    keep(browse(kCallback + "?error=access_denied&state=" + wrong));          // a cancel without the state
    keep(browse(kCallback + "?error=access_denied&code=x"));                  // no state at all
    keep(browse("http://localhost:8976/favicon.ico"));                        // another path
    keep(browse(kCallback + "?state=" + cloud::form_encode(state)));          // right state, no code
    keep(browse(url));                                                        // the real sign-in
  });
  EXPECT_EQ(invoke("connect_cloudflare"), ok(R"([{"id":"0123456789abcdef0123456789abcdef","name":"Main"}])"));
  join_browsers();
  ASSERT_EQ(visits_.size(), 6u);
  const std::vector<int> statuses = {400, 400, 400, 404, 400, 200};
  for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(visits_[i].status, statuses[i]) << i;
  EXPECT_EQ(visits_[0].body, "") << "a forged code never sees the success page";
  EXPECT_EQ(fake_.token_forms.size(), 1u) << "only the real code was exchanged";
}

// Headless Chromium as the user's browser: the dashboard host is mapped to the fake, whose
// certificate it is told to accept; the page it ends on is what the user sees.
class ChromiumSignIn : public SignInTest {
 protected:
  std::string visit(const std::string& url) {
    auto done = run({.program = "/usr/bin/chromium",
                     .args = {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                              "--user-data-dir=" + (profile_.path() / "profile").string(),
                              "--host-resolver-rules=MAP dash.cloudflare.com:443 127.0.0.1:" + std::to_string(fake_.port()),
                              "--ignore-certificate-errors", "--dump-dom", url},
                     .stderr_opts = {.capture = false},
                     .time_limit = scaled(std::chrono::seconds(90))});
    EXPECT_TRUE(done) << done.error();
    return done ? done->stdout_text : "";
  }
  TempDir profile_;
};

TEST_F(ChromiumSignIn, ForgedCallbackIsRefusedAndTheRealSignInCompletes) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no chromium";
  std::string forged, real;
  play([&](const std::string& url) {
    std::string state = query_value(url, "state");
    state.back() = state.back() == 'x' ? 'y' : 'x';
    forged = visit(kCallback + "?code=forged&error=denied&state=" + state);
    real = visit(url);
  });
  EXPECT_EQ(invoke("connect_cloudflare"), ok(R"([{"id":"0123456789abcdef0123456789abcdef","name":"Main"}])"));
  join_browsers();
  EXPECT_EQ(forged.find("Sign-in cancelled"), std::string::npos) << forged;
  EXPECT_EQ(forged.find("signed in"), std::string::npos) << forged;
  EXPECT_NE(real.find("You’re signed in ✓"), std::string::npos) << real;
  EXPECT_EQ(fake_.token_forms.size(), 1u);
}

TEST_F(SignInTest, AnErrorWithTheRightStateCancels) {
  play([this](const std::string& url) {
    keep(browse(kCallback + "?error=access_denied&code=c&state=" + cloud::form_encode(query_value(url, "state"))));
  });
  EXPECT_EQ(invoke("connect_cloudflare"), error("the Cloudflare sign-in was cancelled"));
  join_browsers();
  ASSERT_EQ(visits_.size(), 1u);
  EXPECT_NE(visits_[0].body.find("Sign-in cancelled"), std::string::npos);
  EXPECT_EQ(fake_.token_requests, 0);
  EXPECT_FALSE(setup_->state->session());
}

TEST_F(SignInTest, RefusedExchangeShowsNoSuccessPage) {
  // The 300-byte cut falls inside the "é".
  const std::string body = std::string(299, 'e') + "é and more";
  fake_.script("POST /oauth2/token", {{400, body, "text/plain"}});
  play([this](const std::string& url) { keep(browse(url)); });
  EXPECT_EQ(invoke("connect_cloudflare"),
            error("couldn't complete Cloudflare sign-in: HTTP 400 Bad Request: " + std::string(299, 'e')));
  join_browsers();
  ASSERT_EQ(visits_.size(), 1u);
  EXPECT_NE(visits_[0].body.find("Sign-in failed"), std::string::npos);
  EXPECT_EQ(visits_[0].body.find("signed in"), std::string::npos);
}

TEST_F(SignInTest, AccountListing) {
  struct Case {
    int count;
    std::optional<std::size_t> kept;
  };
  for (auto c : {Case{60, 50u}, Case{0, std::nullopt}}) {
    SCOPED_TRACE(c.count);
    nlohmann::json accounts = nlohmann::json::array();
    for (int i = 0; i < c.count; ++i) accounts.push_back({{"id", "acc" + std::to_string(i)}, {"name", "n"}});
    fake_.accounts_ = accounts;
    const auto before = setup_->state->accounts().size();
    play([this](const std::string& url) { keep(browse(url)); });
    auto answer = invoke("connect_cloudflare");
    for (auto& thread : browsers_) thread.join();
    browsers_.clear();
    if (c.kept) {
      ASSERT_TRUE(answer.ok) << answer;
      EXPECT_EQ(nlohmann::json::parse(answer.json).size(), *c.kept);
      EXPECT_EQ(setup_->state->accounts().size(), *c.kept);
    } else {
      EXPECT_EQ(answer, error("No Cloudflare account is available on this login."));
      EXPECT_EQ(setup_->state->accounts().size(), before) << "the state is left as it was";
    }
  }
}

TEST_F(SignInTest, BusyPortFailsAtOnce) {
  // Another sign-in's listener holds the port.
  auto holder = cloud::OAuthListener::bind("another sign-in");
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(invoke("connect_cloudflare"),
            error("couldn't start the sign-in listener on 127.0.0.1:8976 — is another sign-in already running?"));
  EXPECT_TRUE(opened().empty()) << "no browser without a listener";
}

TEST(OAuthListenerTest, OnlyALoopbackHostReachesTheCallback) {
  auto listener = cloud::OAuthListener::bind("right-state");
  ASSERT_NE(listener, nullptr);
  struct Case {
    std::string host_lines;
    int status;
    bool right_state = true;
  };
  // A right-state code behind a foreign Host, or behind two Hosts (whichever a reader takes),
  // would end the sign-in: it is refused first.
  const std::vector<Case> cases = {
      {"Host: evil.example:8976\r\n", 403},
      {"Host: localhost.evil.example\r\n", 403},
      {"Host: 127.0.0.2:8976\r\n", 403},
      {"", 403},
      {"Host: evil.example\r\nHost: localhost:8976\r\n", 400},
      {"Host: localhost:8976\r\nHost: evil.example\r\n", 400},
      {"Host: localhost:8976\r\nContent-Length: 0\r\nContent-Length: 0\r\n", 400},
      {"Host: localhost:8976\r\n", 400, false},  // reached the state check (a wrong state)
      {"Host: 127.0.0.1:8976\r\n", 400, false},
      {"Host: [::1]:8976\r\n", 400, false},
  };
  for (const auto& c : cases) {
    const std::string state = c.right_state ? "right-state" : "wrong-state";
    auto reply = raw_exchange(cloud::kOAuthPort, "GET /oauth/callback?code=c&state=" + state + " HTTP/1.1\r\n" +
                                                     c.host_lines + "Connection: close\r\n\r\n");
    EXPECT_EQ(reply.status, c.status) << c.host_lines;
  }
  EXPECT_EQ(listener->wait(std::chrono::milliseconds(0)).end, cloud::CallbackEnd::TimedOut) << "nothing ended the wait";
}

// While a sign-in waits, a page (or anything on the machine) may send the listener a body of any
// size: it is refused before it is read, declared or chunked, and memory stays flat; the sign-in
// goes on.
TEST(OAuthListenerTest, AHugeBodyIsRefusedBeforeItIsRead) {
  auto listener = cloud::OAuthListener::bind("right-state");
  ASSERT_NE(listener, nullptr);
  const std::uint64_t before = resident_bytes();
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared");
    const auto sent = flood(cloud::kOAuthPort, "POST /oauth/callback?code=c&state=wrong HTTP/1.1\r\nHost: localhost:8976\r\n",
                            512ull << 20, chunked);
    EXPECT_TRUE(!sent.all_sent || sent.status == 413) << "the whole body was taken, status " << sent.status;
    EXPECT_LT(resident_bytes(), before + (64ull << 20));
  }
  // Elsewhere than the callback no body is read at all, even within the cap.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked, elsewhere" : "declared, elsewhere");
    const auto sent = flood(cloud::kOAuthPort, "POST /elsewhere HTTP/1.1\r\nHost: localhost:8976\r\n", 64ull << 20, chunked);
    EXPECT_FALSE(sent.all_sent);
    if (chunked) {
      EXPECT_EQ(sent.status, 404);
    }
    EXPECT_LT(resident_bytes(), before + (64ull << 20));
  }
  auto reply = raw_exchange(cloud::kOAuthPort, "POST /oauth/callback?code=c&state=right-state HTTP/1.1\r\n"
                                               "Host: localhost:8976\r\nContent-Length: 9000\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.status, 413) << "past the cap, even when the rest never comes";
  EXPECT_EQ(listener->wait(std::chrono::milliseconds(0)).end, cloud::CallbackEnd::TimedOut) << "nothing ended the wait";
}

TEST_F(SignInTest, DryRunAnswersTheMockAccount) {
  manage_cloud(true);
  EXPECT_EQ(invoke("connect_cloudflare"), ok(R"([{"id":"dry-run-account","name":"Demo Space"}])"));
  EXPECT_TRUE(opened().empty());
  EXPECT_FALSE(setup_->state->session());
  EXPECT_EQ(fake_.requests().size(), 0u);
}

TEST(TokenResponseTest, Readings) {
  const auto now = Clock::time_point{} + std::chrono::hours(1);
  struct Case {
    const char* name;
    HttpResponse response;
    std::optional<std::string> error;
    std::chrono::seconds lifetime{0};
    bool refresh = false;
  };
  const std::vector<Case> cases = {
      {"no refresh token, no lifetime", {200, {}, R"({"access_token":"a"})"}, std::nullopt, 600s, false},
      {"lifetime null", {200, {}, R"({"access_token":"a","expires_in":null,"refresh_token":"r"})"}, std::nullopt, 600s,
       true},
      {"lifetime given", {200, {}, R"({"access_token":"a","expires_in":3599,"x":1})"}, std::nullopt, 3599s, false},
      {"a huge lifetime is clamped to a day", {200, {}, R"({"access_token":"a","expires_in":18446744073709551615})"},
       std::nullopt, 86400s, false},
      {"missing access token", {200, {}, R"({"expires_in":5})"}, "unexpected token response: missing field `access_token`"},
      {"a key given twice", {200, {}, R"({"access_token":"a","access_token":"b"})"},
       "unexpected token response: duplicate field `access_token`"},
      {"unknown status", {599, {}, "x"}, "HTTP 599 <unknown status code>: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = cloud::read_token_response(c.response, now);
    if (c.error) {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->expires_at - now, c.lifetime);
    EXPECT_EQ(session->refresh_token.has_value(), c.refresh);
  }
}

}  // namespace
}  // namespace quorvane::testing
