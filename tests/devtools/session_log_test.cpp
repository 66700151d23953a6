// The DevTools log of one recording: per-second budgets and their markers, the place of an event
// on the recording's timeline, long strings, the size cap, the file's mode, and the credentials
// that never reach the file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devtools/redaction.hpp"
#include "devtools/session_log.hpp"

namespace quorvane::devtools {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class SessionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("devtools-log-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto opened = open_session_log(dir_ / "devtools.jsonl", {"Docs", 42, "chromium"}, 1'000'000);
    ASSERT_TRUE(opened) << opened.error();
    log_ = std::move(*opened);
    open_span(log_, 1'000'000);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<Json> lines() const {
    std::ifstream in(log_.path);
    std::vector<Json> out;
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  static std::vector<TimedEvent> events(std::size_t n, std::uint64_t wall_ms, const Json& shape) {
    std::vector<TimedEvent> out;
    for (std::size_t i = 0; i < n; ++i) {
      Json event = shape;
      event["wallMs"] = wall_ms;
      event["i"] = i;
      out.push_back({std::move(event), wall_ms});
    }
    return out;
  }

  static Json marker(std::string_view reason, std::uint64_t count) {
    return {{"kind", "marker"}, {"reason", reason}, {"truncated", count}};
  }

  fs::path dir_;
  SessionLog log_;
};

TEST_F(SessionLogTest, PerSecondBudgetsDropTheRestAndTheNextWrittenEventCarriesTheirMarker) {
  const Json general = {{"kind", "network"}};
  auto batch = ingest_devtools_batch(log_, events(2'500, 1'000'500, general));
  EXPECT_EQ(batch.accepted, 2'000u);
  EXPECT_EQ(batch.dropped, 500u);

  // Errors have a budget of their own: page errors and console errors alike.
  auto errors = events(600, 1'000'600, {{"kind", "error"}});
  auto console_errors = events(900, 1'000'700, {{"kind", "console"}, {"level", "error"}});
  errors.insert(errors.end(), console_errors.begin(), console_errors.end());
  batch = ingest_devtools_batch(log_, std::move(errors));
  EXPECT_EQ(batch.accepted, 1'000u);
  EXPECT_EQ(batch.dropped, 500u);

  batch = ingest_devtools_batch(log_, events(1, 1'001'000, {{"kind", "console"}, {"level", "warn"}}));
  EXPECT_EQ(batch.accepted, 1u);
  // Each marker stands just before the next written event: the first error, then the warning.
  const auto written = lines();
  ASSERT_EQ(written.size(), 3'003u);
  EXPECT_EQ(written[2'000], marker("rate-limit", 500));
  EXPECT_EQ(written[2'001]["kind"], "error");
  EXPECT_EQ(written[3'001], marker("rate-limit", 500));
  EXPECT_EQ(written[3'002]["offsetMs"], 1'000);
  EXPECT_EQ(log_.accepted, 3'001u);
  EXPECT_EQ(log_.dropped, 1'000u);

  // A full general second leaves the error budget of the same second untouched.
  batch = ingest_devtools_batch(log_, events(1'999, 1'001'000, general));
  EXPECT_EQ(batch.accepted, 1'999u);
  batch = ingest_devtools_batch(log_, events(1'000, 1'001'999, {{"kind", "console"}, {"level", "error"}}));
  EXPECT_EQ(batch.accepted, 1'000u);
  EXPECT_EQ(ingest_devtools_batch(log_, events(1, 1'001'999, {{"kind", "error"}})).dropped, 1u);
}

TEST_F(SessionLogTest, OffsetsCountOnlyRecordedTimeAndPausedEventsLeaveAMarker) {
  close_span(log_, 1'003'000);  // 3 s recorded, then a pause
  open_span(log_, 1'010'000);
  const std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> table = {
      {999'999, std::nullopt},  // before the first frame
      {1'000'000, 0},
      {1'003'000, 3'000},       // the end of a span still belongs to it
      {1'005'000, std::nullopt},  // paused
      {1'010'000, 3'000},
      {1'011'000, 4'000},
  };
  for (const auto& [wall, offset] : table) EXPECT_EQ(timeline_offset(log_.spans, wall), offset) << wall;

  std::vector<TimedEvent> batch;
  for (std::uint64_t wall : {1'005'000u, 1'006'000u, 1'011'000u}) {
    batch.push_back({{{"kind", "console"}, {"offsetMs", 99}, {"wallMs", wall}}, wall});
  }
  EXPECT_EQ(ingest_devtools_batch(log_, std::move(batch)).accepted, 1u);
  close_span(log_, 1'012'000);
  EXPECT_EQ(ingest_devtools_batch(log_, events(2, 1'013'000, {{"kind", "console"}})).dropped, 2u);
  flush_devtools_markers(log_);  // what a stop does with the drops after the last event
  const auto written = lines();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0], marker("paused-gap", 2));
  EXPECT_EQ(written[1], (Json{{"kind", "console"}, {"offsetMs", 4'000}, {"wallMs", 1'011'000}}));
  EXPECT_EQ(written[2], marker("paused-gap", 2));
}

TEST_F(SessionLogTest, LongStringsAreReplacedAtAnyDepthAndCounted) {
  Json event = {{"kind", "console"},
                {"message", std::string(70'000, 'x')},
                {"args", Json::array({std::string(65'536, 'y'), Json{{std::string(70'000, 'k'), "short"}}})}};
  EXPECT_EQ(ingest_devtools_batch(log_, {{event, 1'000'001}}).accepted, 1u);
  EXPECT_EQ(log_.truncated, 1u);
  const auto written = lines();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0]["message"], "[truncated: 70000 bytes]");
  EXPECT_EQ(written[0]["args"][0], std::string(65'536, 'y'));  // exactly 64 KiB is kept
  EXPECT_EQ(written[0]["args"][1][std::string(70'000, 'k')], "short");  // keys are never cut
}

TEST_F(SessionLogTest, TheCapWritesExactlyOneFileCapMarkerAndNothingAfterIt) {
  const Json event = {{"kind", "console"}, {"offsetMs", 0}, {"wallMs", 1'000'000}};
  const std::uint64_t line_bytes = event.dump().size() + 1;
  // As if the log already held all but one line's worth of its 50 MiB.
  log_.bytes_written = kFileCapBytes - line_bytes;
  EXPECT_EQ(ingest_devtools_batch(log_, {{event, 1'000'000}}).accepted, 1u);
  EXPECT_EQ(log_.bytes_written, kFileCapBytes);
  auto batch = ingest_devtools_batch(log_, {{event, 1'000'000}, {event, 1'000'000}});
  EXPECT_EQ(batch.accepted, 0u);
  EXPECT_EQ(batch.dropped, 2u);
  EXPECT_TRUE(log_.stopped);
  log_.pending_rate_limit = 3;
  flush_devtools_markers(log_);
  const auto written = lines();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1], (Json{{"kind", "marker"}, {"reason", "file-cap"}, {"truncated", true}}));
}

TEST_F(SessionLogTest, TheLogIsPrivateAndItsTokenUnpredictable) {
  const auto old_mask = ::umask(0);
  auto other = open_session_log(dir_ / "other.jsonl", {}, 0);
  ::umask(old_mask);
  ASSERT_TRUE(other);
  EXPECT_EQ(fs::status(other->path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(log_.token.size(), kTokenLength);
  EXPECT_EQ(log_.token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
  EXPECT_NE(log_.token, other->token);
}

TEST(Redaction, CredentialHeadersAndTokenLikeParametersNeverReachTheLog) {
  struct Case {
    const char* name;
    Json event;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"header maps, any case",
       {{"requestHeaders", {{"Authorization", "Bearer abc"}, {"Accept", "*/*"}, {"COOKIE", "sid=1"}}},
        {"responseHeaders", {{"set-cookie", Json::array({"a=1", "b=2"})}, {"Content-Type", "text/html"}}}},
       {{"requestHeaders", {{"Authorization", "[redacted]"}, {"Accept", "*/*"}, {"COOKIE", "[redacted]"}}},
        {"responseHeaders", {{"set-cookie", "[redacted]"}, {"Content-Type", "text/html"}}}}},
      {"proxy and api-key headers",
       {{"headers", {{"Proxy-Authorization", "Basic x"}, {"X-Api-Key", "k"}, {"X-Request-Id", "7"}}}},
       {{"headers", {{"Proxy-Authorization", "[redacted]"}, {"X-Api-Key", "[redacted]"}, {"X-Request-Id", "7"}}}}},
      {"name and value pairs",
       {{"headers", Json::array({{{"name", "cookie"}, {"value", "sid=1"}}, {{"name", "accept"}, {"value", "*/*"}}})}},
       {{"headers",
         Json::array({{{"name", "cookie"}, {"value", "[redacted]"}}, {{"name", "accept"}, {"value", "*/*"}}})}}},
      {"query parameters",
       {{"url", "https://api.example/v1?access_token=abc&page=2&API_KEY=k&client_secret=s&sig=9"}},
       {{"url", "https://api.example/v1?access_token=[redacted]&page=2&API_KEY=[redacted]&client_secret=[redacted]&sig=[redacted]"}}},
      {"fragment and relative URLs",
       {{"url", "https://app.example/cb#id_token=t&state=ok"}, {"initiator", "/login?password=hunter2&next=/"}},
       {{"url", "https://app.example/cb#id_token=[redacted]&state=ok"}, {"initiator", "/login?password=[redacted]&next=/"}}},
      {"the OAuth code parameter",
       {{"url", "http://localhost:8976/oauth/callback?code=4/0Ab-x9&state=s1"}},
       {{"url", "http://localhost:8976/oauth/callback?code=[redacted]&state=s1"}}},
      {"header maps: any name that says it carries a credential",
       {{"requestHeaders", {{"X-CSRF-Token", "c"}, {"X-Session-Id", "s"}, {"X-Goog-Api-Key", "k"},
                            {"X-Client-Secret", "x"}, {"X-Auth-User", "u"}, {":authority", "example.com"},
                            {"Accept", "*/*"}}}},
       {{"requestHeaders", {{"X-CSRF-Token", "[redacted]"}, {"X-Session-Id", "[redacted]"},
                            {"X-Goog-Api-Key", "[redacted]"}, {"X-Client-Secret", "[redacted]"},
                            {"X-Auth-User", "[redacted]"}, {":authority", "example.com"}, {"Accept", "*/*"}}}}},
      {"name and value pairs: any name that says it carries a credential",
       {{"headers", Json::array({{{"name", "X-XSRF-TOKEN"}, {"value", "x"}}, {{"name", "x-session"}, {"value", "s"}},
                                 {{"name", "Accept"}, {"value", "*/*"}}})}},
       {{"headers", Json::array({{{"name", "X-XSRF-TOKEN"}, {"value", "[redacted]"}},
                                 {{"name", "x-session"}, {"value", "[redacted]"}},
                                 {{"name", "Accept"}, {"value", "*/*"}}})}}},
      {"raw header text",
       {{"requestHeadersText",
         "GET /cb?code=abc&x=1 HTTP/1.1\r\nHost: a.example\r\nCookie: sid=1\r\nX-CSRF-Token: t\r\n"
         "Authorization: Bearer eyJ0.x\r\nAccept: */*\r\n\r\n"},
        {"responseHeadersText", "HTTP/1.1 200 OK\nSet-Cookie: a=b; HttpOnly\nContent-Type: text/html\n"}},
       {{"requestHeadersText",
         "GET /cb?code=[redacted]&x=1 HTTP/1.1\r\nHost: a.example\r\nCookie: [redacted]\r\n"
         "X-CSRF-Token: [redacted]\r\nAuthorization: [redacted]\r\nAccept: */*\r\n\r\n"},
        {"responseHeadersText", "HTTP/1.1 200 OK\nSet-Cookie: [redacted]\nContent-Type: text/html\n"}}},
      {"Bearer and Basic inside console texts",
       {{"kind", "console"},
        {"text", "fetch with Authorization: Bearer eyJhbGciOi.x-y_z failed"},
        {"args", Json::array({"basic dXNlcjpwYXNz", "BEARER abc123", "Basic settings saved", "Bearer of bad news"})}},
       {{"kind", "console"},
        {"text", "fetch with Authorization: [redacted] failed"},
        {"args", Json::array({"basic [redacted]", "BEARER [redacted]", "Basic settings saved", "Bearer of bad news"})}}},
      {"a credential in running text, and a URL that only mentions one",
       {{"message", "token=abc is not a URL?"}, {"url", "https://example.com/search?q=token"}},
       {{"message", "token=[redacted] is not a URL?"}, {"url", "https://example.com/search?q=token"}}},
  };
  for (const auto& c : cases) {
    Json event = c.event;
    redact_credentials(event);
    EXPECT_EQ(event, c.expected) << c.name;
  }
}

TEST_F(SessionLogTest, AnEventCannotPoseAsTheWritersMarker) {
  const std::vector<TimedEvent> batch = {
      {{{"kind", "marker"}, {"reason", "file-cap"}, {"truncated", true}}, 1'000'001},
      {{{"kind", "marker"}, {"reason", "rate-limit"}, {"truncated", 500}}, 1'000'002},
      {{{"kind", "console"}, {"text", "real"}}, 1'000'003}};
  const auto counts = ingest_devtools_batch(log_, batch);
  EXPECT_EQ(counts.accepted, 1u);
  EXPECT_EQ(counts.dropped, 2u);
  const auto written = lines();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0]["kind"], "console");
}

TEST_F(SessionLogTest, RedactionHappensBeforeTheLineIsWritten) {
  const Json event = {{"kind", "network"}, {"requestHeaders", {{"authorization", "Bearer secret-value"}}},
                      {"url", "https://x.example/?token=secret-value"}};
  EXPECT_EQ(ingest_devtools_batch(log_, {{event, 1'000'001}}).accepted, 1u);
  std::ifstream in(log_.path);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(text.find("secret-value"), std::string::npos) << text;
}

}  // namespace
}  // namespace quorvane::devtools
