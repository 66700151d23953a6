// The Cloudflare API client against the loopback fake: the envelope rules, the retry table with
// its back-off on the virtual clock, the error records and their texts, the 401/403 log line.
#include <gtest/gtest.h>

#include "cloud/cf_api.hpp"
#include "cloud/cf_bucket.hpp"
#include "cloudflare_fake.hpp"
#include "sleep_driver.hpp"
#include "support/log_capture.hpp"

namespace quorvane::testing {
namespace {

using cloud::CfApiError;
using namespace std::chrono_literals;

// Runs the client against the Cloudflare fake with pauses on a virtual clock, so the tests can
// compare the exact back-off without waiting for it.
class CfApiTest : public ::testing::Test {
 protected:
  // Builds a new client for each call. Its settings point at clock_, so it must not outlive the
  // fixture.
  cloud::CfApiClient client() {
    cloud::CloudSettings settings;
    settings.clock = &clock_;
    return cloud::new_cf_api_client(settings, "tok-SECRET-77", CloudflareFake::kAccount);
  }

  // The fake must expect the same token the client sends, or its own answers would all be 401. The
  // text also gives the log check something distinctive to look for.
  void SetUp() override { fake_.access_token = "tok-SECRET-77"; }

  VirtualClock clock_;
  SleepDriver driver_{clock_};
  CloudflareFake fake_;
};

// One row: the replies the fake gives in order, how many requests the client should send, the
// pauses between them and the final error text. An error ending in * is compared as a prefix only.
struct RetryCase {
  const char* name;
  std::vector<CfReply> replies;
  int requests;
  std::vector<std::chrono::milliseconds> sleeps;
  std::optional<std::string> error;  // none: success
};

TEST_F(CfApiTest, RetryTable) {
  const std::string html = "<html><body>" + std::string(700, 'x') + "</body></html>";
  // Three requests have two pauses between them, the second four times the first, and the error
  // reported is that of the last reply. The 429 row recovers on its second request, so it has only
  // the 800 ms pause.
  const std::vector<RetryCase> cases = {
      {"500 with an envelope is sent three times",
       {{500, failure(1001, "first")}, {500, failure(1002, "second")}, {500, failure(1003, "third")}},
       3, {800ms, 3200ms}, "Cloudflare error 1003: third"},
      {"429 is retried like a 5xx", {{429, failure(971, "slow down")}, {200, envelope({{"buckets", nlohmann::json::array()}})}}, 2, {800ms},
       std::nullopt},
      {"401 at once", {{401, failure(10000, "Authentication error")}}, 1, {}, "Cloudflare sign-in expired"},
      {"403 with an envelope gives its first error", {{403, failure(10042, "Please enable R2")}}, 1, {},
       "Cloudflare error 10042: Please enable R2"},
      {"403 without an envelope keeps the whole body", {{403, "forbidden by policy", "text/plain"}}, 1, {},
       "Cloudflare returned HTTP 403: forbidden by policy"},
      {"403 with an empty body", {{403, "", "text/plain"}}, 1, {}, "Cloudflare returned HTTP 403: "},
      {"400 failure without errors", {{400, R"({"success":false,"errors":[]})"}}, 1, {},
       "Cloudflare reported failure without details"},
      {"404 with a failure envelope is not retried", {{404, failure(10006, "no such bucket")}}, 1, {},
       "Cloudflare error 10006: no such bucket"},
      {"no success key is a success", {{200, R"({"errors":[],"result":{"buckets":[]}})"}}, 1, {}, std::nullopt},
      {"errors null with success true", {{200, R"({"success":true,"errors":null,"result":null})"}}, 1, {},
       std::nullopt},
      {"a 2xx status is not enough", {{200, R"({"success":false,"errors":[{"code":7,"message":"m"}]})"}}, 1, {},
       "Cloudflare error 7: m"},
      {"a 200 that is no envelope is not retried", {{200, "ok", "text/plain"}}, 1, {},
       "Cloudflare returned HTTP 200: [unparseable: *"},
      {"a repeated key makes the reply unreadable", {{200, R"({"success":true,"success":true})"}}, 1, {},
       R"(Cloudflare returned HTTP 200: [unparseable: duplicate field `success`] {"success":true,"success":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and pauses pile up in the fixture, so both are cleared to count for this row alone.
    fake_.forget_requests();
    driver_.forget();
    // The key leaves out the query that the request below carries, because the fake matches
    // scripts on the path. Each row must use up its replies, as any left over would be served to
    // the next row.
    fake_.script("GET /accounts/" + std::string(CloudflareFake::kAccount) + "/r2/buckets", c.replies);
    LogCapture log;
    auto result = cloud::cf_api_request<cloud::R2BucketList>(client(), "GET", "/r2/buckets?per_page=1000");
    EXPECT_EQ(static_cast<int>(fake_.requests().size()), c.requests);
    EXPECT_EQ(driver_.sleeps(), c.sleeps);
    if (c.error) {
      ASSERT_FALSE(result);
      if (c.error->ends_with('*')) {
        // Drops the star and compares the rest, since the parser's own wording follows
        // "[unparseable: ".
        EXPECT_TRUE(result.error().text().starts_with(c.error->substr(0, c.error->size() - 1))) << result.error().text();
      } else {
        EXPECT_EQ(result.error().text(), *c.error);
      }
    } else {
      EXPECT_TRUE(result) << result.error().text();
    }
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("tok-SECRET"), std::string::npos) << line;
  }
}

TEST_F(CfApiTest, HtmlOutageIsCutAtACharacterBoundary) {
  // "é" is two bytes; the 600th byte of the body is the first of them.
  const std::string page = "<p>" + std::string(596, 'a') + "é" + std::string(100, 'b');
  // A 503 is retried, so the same page is needed three times; with fewer, the fake's own
  // successful answer would end the retries.
  fake_.script("GET /accounts/" + std::string(CloudflareFake::kAccount) + "/r2/buckets",
               {{503, page, "text/html"}, {503, page, "text/html"}, {503, page, "text/html"}});
  auto result = cloud::cf_api_request<cloud::R2BucketList>(client(), "GET", "/r2/buckets?per_page=1000");
  ASSERT_FALSE(result);
  EXPECT_EQ(fake_.requests().size(), 3u);
  EXPECT_EQ(result.error().kind, CfApiError::Kind::BadStatus);
  EXPECT_EQ(result.error().status, 503);
  EXPECT_TRUE(result.error().message.starts_with("[unparseable: ")) << result.error().message;
  // "<p>" and 596 letters make 599 bytes. A cut at 600 would split the two-byte character, so it
  // is dropped whole.
  EXPECT_TRUE(result.error().message.ends_with("] <p>" + std::string(596, 'a'))) << result.error().message;
}

TEST_F(CfApiTest, RefusalsLogOneLineWithPathAndBody) {
  fake_.script("PUT /accounts/" + std::string(CloudflareFake::kAccount) + "/r2/buckets/quorvane-share/cors",
               {{401, std::string(500, 'z'), "text/plain"}});
  LogCapture log;
  auto result = cloud::cf_api_request<nlohmann::json>(client(), "PUT", "/r2/buckets/quorvane-share/cors?x=1",
                                                      nlohmann::json{{"rules", nlohmann::json::array()}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, CfApiError::Kind::Unauthorized);
  ASSERT_EQ(log.texts().size(), 1u);
  // The logged path keeps /client/v4 but loses "?x=1", and the body of 500 characters is cut to
  // 400.
  EXPECT_EQ(log.texts()[0], "[quorvane] cloudflare 401 on /client/v4/accounts/" + std::string(CloudflareFake::kAccount) +
                                "/r2/buckets/quorvane-share/cors: " + std::string(400, 'z'));
}

TEST_F(CfApiTest, RequestsCarryTheBearerAndNoUserAgent) {
  // Nothing is scripted, so the fake itself checks the bearer and creates the bucket, and the
  // recorded request is then examined.
  auto result = cloud::cf_api_request<nlohmann::json>(client(), "POST", "/r2/buckets", nlohmann::json{{"name", "b"}});
  ASSERT_TRUE(result) << result.error().text();
  auto seen = fake_.requests().at(0);
  EXPECT_EQ(seen.target, "/client/v4/accounts/" + std::string(CloudflareFake::kAccount) + "/r2/buckets");
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok-SECRET-77");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_FALSE(seen.has_header("User-Agent"));
  EXPECT_EQ(seen.body, R"({"name":"b"})");
}

TEST_F(CfApiTest, NetworkFailuresAreRetriedThenReported) {
  {
    // A port where nothing listens.
    LoopbackServer<> closed;
    // Started only to obtain a free port; the server is gone at the end of the block. route()
    // replaces the API host's entry, so later connections go to that dead port.
    closed.start();
    fake_.route(CloudflareFake::kApiHost, closed.port());
  }
  auto result = cloud::cf_api_request<nlohmann::json>(client(), "GET", "/workers/subdomain");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, CfApiError::Kind::Network);
  EXPECT_TRUE(result.error().text().starts_with("network problem talking to Cloudflare: could not connect"))
      << result.error().text();
  // A failed connection follows the same back-off as a 5xx reply: three attempts with two pauses
  // between them.
  EXPECT_EQ(driver_.sleeps(), (std::vector<std::chrono::milliseconds>{800ms, 3200ms}));
}

}  // namespace
}  // namespace quorvane::testing
