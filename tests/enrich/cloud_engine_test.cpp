// The cloud engine against a loopback fake of both provider APIs: request shapes, reply
// reading, error bodies, redaction, redirects, time-outs and the two key-check commands.
#include <gtest/gtest.h>

#include "enrich/cli_enrichment.hpp"
#include "enrich/cloud_engine.hpp"
#include "enrich/enrichment_run.hpp"
#include "enrich/enrichment_fixture.hpp"
#include "enrich/fake_cli.hpp"
#include "enrich/fake_provider.hpp"
#include "enrich/settings_commands.hpp"
#include "runtime/text.hpp"

namespace quorvane::enrich {
namespace {

using namespace std::chrono_literals;
using fakes::FakeProvider;
using fakes::good_reply;

core::EngineConfig cloud_config(std::string provider, std::string key = "sk-test-1") {
  core::EngineConfig config;
  config.engine = "cloud";
  config.cloudProvider = std::move(provider);
  config.cloudApiKey = std::move(key);
  return config;
}

TEST(CloudEngineTest, EachProviderGetsItsRequestShape) {
  FakeProvider provider;
  provider.reply(200, nlohmann::json({{"choices", {{{"message", {{"content", good_reply()}}}}}}}).dump());
  const std::optional<std::string> extras = "\n\nOutput language: English.";

  // Anthropic: the public endpoint whatever URL is stored, the key and version headers.
  auto anthropic = cloud_config("anthropic");
  anthropic.cloudBaseUrl = "http://10.9.9.9/ignored";
  ASSERT_TRUE(cloud_enrich(anthropic, "[0] hi", extras, provider.options()));
  // OpenAI: its endpoint below /v1, a bearer key, the model as given.
  auto openai = cloud_config("openAi", "  sk-test-1 ");
  openai.cloudModel = " gpt-x ";
  ASSERT_TRUE(cloud_enrich(openai, "[0] hi", std::nullopt, provider.options()));
  // Custom: the stored URL without its trailing slashes; a blank key sends no authorization.
  auto custom = cloud_config("custom", " ");
  custom.cloudBaseUrl = " " + provider.url("/local/v1///") + " ";
  ASSERT_TRUE(cloud_enrich(custom, "", std::nullopt, provider.options()));

  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string schema(kEnrichmentReplySchema);
  const std::string lead = "Return ONLY a JSON object matching this schema, with no surrounding text:\n";

  EXPECT_EQ(requests[0].path, "/v1/messages");
  EXPECT_EQ(requests[0].header("x-api-key"), "sk-test-1");
  EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(requests[0].header("User-Agent"), "quorvane/0.1");
  const auto body0 = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body0["model"], "claude-haiku-4-5");
  EXPECT_EQ(body0["max_tokens"], 4096);
  EXPECT_EQ(body0["system"], std::string(kEnrichmentSystemPrompt));
  EXPECT_EQ(body0["messages"], nlohmann::json::array({{{"role", "user"},
                                                       {"content", lead + schema + *extras + "\n\nTranscript:\n[0] hi"}}}));

  EXPECT_EQ(requests[1].path, "/v1/chat/completions");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer sk-test-1");
  EXPECT_FALSE(requests[1].has_header("x-api-key"));
  const auto body1 = nlohmann::json::parse(requests[1].body);
  EXPECT_EQ(body1["model"], "gpt-x");
  EXPECT_EQ(body1["messages"][0]["role"], "system");
  EXPECT_EQ(body1["messages"][0]["content"], std::string(kEnrichmentSystemPrompt));
  EXPECT_EQ(body1["messages"][1]["content"], lead + schema + "\n\nTranscript:\n[0] hi");

  EXPECT_EQ(requests[2].path, "/local/v1/chat/completions");
  EXPECT_FALSE(requests[2].has_header("authorization"));
  const auto body2 = nlohmann::json::parse(requests[2].body);
  EXPECT_EQ(body2["model"], "");
  EXPECT_EQ(body2["messages"][1]["content"], lead + schema);  // blank transcript: no header
}

TEST(CloudEngineTest, TheUserTextStaysWithinItsCap) {
  std::string transcript;
  while (transcript.size() < 300'000) transcript += "[7] 日本語のテキスト ";
  const std::string text = cloud_user_text(transcript, "\n\nSpeakers in this recording: Ana.");
  EXPECT_LE(text.size(), kPromptCap);
  EXPECT_GT(text.size(), kPromptCap - 4);
  EXPECT_TRUE(text.ends_with("\n[transcript truncated]"));
  EXPECT_TRUE(is_valid_utf8(text));
}

TEST(CloudEngineTest, RepliesAndErrorsAreReadInOrderWithTheKeyNeverShown) {
  FakeProvider provider;
  const std::string key = "  sk-secret-9 ";  // typed with blanks; the provider echoes it trimmed
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string expected;  // the text, or the error
    bool ok;
  };
  const std::string html = "<html><body>" + std::string(700, 'x') + "</body></html>";
  const Case cases[] = {
      {200, R"({"choices":[{"message":{"content":"from choices"}}],"content":[{"text":"not this"}]})", "application/json",
       "from choices", true},
      {200, R"({"choices":[{"message":{"content":"  "}}],"content":[{"type":"text","text":"part one, "},7,{"text":"part two"}]})",
       "application/json", "part one, part two", true},
      {200, R"({"error":{"message":"model sk-secret-9 overloaded"}})", "application/json",
       "the provider returned HTTP 200: model <redacted> overloaded", false},
      {200, R"({"id":"x"})", "application/json", "the provider response carried no assistant text", false},
      {200, "not json", "text/plain", "could not read the provider response: ", false},
      {401, R"({"error":{"type":"authentication_error","message":"invalid x-api-key sk-secret-9"}})", "application/json",
       "the provider returned HTTP 401: invalid x-api-key <redacted>", false},
      {502, "  " + html + "  ", "text/html", "the provider returned HTTP 502: " + html.substr(0, 600), false},
  };
  auto config = cloud_config("custom", key);
  config.cloudBaseUrl = provider.url();
  for (const auto& c : cases) {
    provider.reply(c.status, c.body, c.content_type);
    auto text = cloud_enrich(config, "[0] hi", std::nullopt, provider.options());
    if (c.ok) {
      ASSERT_TRUE(text) << c.body << ": " << providers::format_provider_error(text.error());
      EXPECT_EQ(*text, c.expected);
    } else {
      ASSERT_FALSE(text) << c.body;
      const std::string message = providers::format_provider_error(text.error());
      EXPECT_TRUE(message.starts_with(c.expected)) << message;
      EXPECT_EQ(message.find("sk-secret-9"), std::string::npos) << message;
    }
  }

  // A redirect is an answer, not a way elsewhere.
  provider.redirect_to("http://127.0.0.1:1/elsewhere");
  auto moved = cloud_enrich(config, "[0] hi", std::nullopt, provider.options());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().status, 302);

  // A provider that does not answer in time.
  provider.reply(200, "{}");
  provider.hold();
  CloudOptions quick = provider.options();
  quick.enrich_timeout = 300ms;
  auto late = cloud_enrich(config, "[0] hi", std::nullopt, quick);
  provider.release();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, providers::ProviderError::Kind::Transport);
  EXPECT_TRUE(late.error().message.starts_with("the request to the provider failed: ")) << late.error().message;

  // Plain http to a public host never leaves with the key.
  config.cloudBaseUrl = "http://8.8.8.8/v1";
  auto refused = cloud_enrich(config, "[0] hi", std::nullopt, quick);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, providers::ProviderError::Kind::Config);
}

class KeyCheckTest : public EnrichmentTest {
 protected:
  void SetUp() override {
    EnrichmentTest::SetUp();
    register_settings_commands(dispatcher_);
    auto options = std::make_shared<EngineRunOptions>();
    options->cloud = provider_.options();
    app_.state().manage(options);
  }
  FakeProvider provider_;
};

TEST_F(KeyCheckTest, KeysAreCheckedAgainstTheProviderAndNothingIsSaved) {
  using quorvane::testing::error;
  using quorvane::testing::ok;
  provider_.reply(200, "this is not JSON");
  const std::string anthropic = R"({"config":{"engine":"local","claudeAuthMode":"subscription","anthropicApiKey":"",
      "cliPaths":{"claude":"","codex":"","gemini":""},"cloudProvider":"anthropic","cloudBaseUrl":"http://10.1.1.1",
      "cloudApiKey":"sk-a","cloudModel":"","autoSummarize":false}})";
  EXPECT_EQ(invoke("validate_cloud_key", anthropic), ok("null"));
  std::string custom = anthropic;
  custom.replace(custom.find("\"anthropic\""), 11, "\"custom\"");
  custom.replace(custom.find("http://10.1.1.1"), 15, "");
  EXPECT_EQ(invoke("validate_cloud_key", custom), error("the base URL must start with http:// or https://: "));

  provider_.reply(401, R"({"error":{"message":"bad key"}})");
  const std::string stt = R"({"config":{"backend":"cloud","cloud":{"baseUrl":")" + provider_.url("/stt/v1/") +
                          R"(","apiKey":"  ","model":"whisper-1"}}})";
  EXPECT_EQ(invoke("validate_stt_key", stt), error("the provider returned HTTP 401: bad key"));

  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v1/models");
  EXPECT_EQ(requests[0].header("x-api-key"), "sk-a");
  EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(requests[1].path, "/stt/v1/models");
  EXPECT_FALSE(requests[1].has_header("authorization"));
  EXPECT_EQ(invoke("get_engine_config").json.find("sk-a"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::enrich
