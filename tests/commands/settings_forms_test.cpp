// The settings records in both directions: key order when written, and every way a reader
// refuses or fills in a value.
#include <gtest/gtest.h>

#include "commands/json_forms/settings_forms.hpp"

using namespace quorvane;
using json_forms::Exclusion;
using json_forms::Settings;

namespace {

template <class T>
std::string refusal(const std::string& text) {
  auto read = read_strict<T>(text);
  EXPECT_FALSE(read.has_value()) << text;
  return read ? std::string() : read.error();
}

TEST(SettingsForms, WritersKeepKeyOrderAndNullRules) {
  Settings settings{"https://e", "b", "k", "s", "https://p", "https://w", "t", ""};
  EXPECT_EQ(json_forms::settings_json(settings).dump(),
            R"({"r2Endpoint":"https://e","r2Bucket":"b","r2AccessKeyId":"k","r2SecretAccessKey":"s",)"
            R"("r2PublicBaseUrl":"https://p","workerUrl":"https://w","workerToken":"t","sharerName":""})");

  core::EngineConfig engine;
  engine.engine = "codex";
  engine.cliPaths.gemini = "/usr/bin/gemini";
  engine.autoSummarize = true;
  EXPECT_EQ(json_forms::engine_config_json(engine).dump(),
            R"({"engine":"codex","claudeAuthMode":"subscription","anthropicApiKey":"",)"
            R"("cliPaths":{"claude":"","codex":"","gemini":"/usr/bin/gemini"},"cloudProvider":"anthropic",)"
            R"("cloudBaseUrl":"","cloudApiKey":"","cloudModel":"","autoSummarize":true})");

  core::SttConfig stt{"cloud", {"https://stt", "key", "m"}};
  EXPECT_EQ(json_forms::stt_config_json(stt).dump(),
            R"({"backend":"cloud","cloud":{"baseUrl":"https://stt","apiKey":"key","model":"m"}})");

  EXPECT_EQ(json_forms::exclusions_json({{"", "Notes", std::nullopt, true}, {"org.x", "X", "Secret", false}}).dump(),
            R"([{"bundleId":"","app":"Notes","title":null,"enabled":true},)"
            R"({"bundleId":"org.x","app":"X","title":"Secret","enabled":false}])");
  EXPECT_EQ(json_forms::exclusions_json({}).dump(), "[]");
}

TEST(SettingsForms, SettingsNeedEveryKeyAsAString) {
  const std::string full = R"("r2Endpoint":"e","r2Bucket":"b","r2AccessKeyId":"k","r2SecretAccessKey":"s",)"
                           R"("r2PublicBaseUrl":"p","workerUrl":"w","workerToken":"t")";
  auto read = read_strict<Settings>("{" + full + R"(,"sharerName":"Ann","other":1})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (Settings{"e", "b", "k", "s", "p", "w", "t", "Ann"}));
  EXPECT_EQ(read_strict<Settings>(R"(["e","b","k","s","p","w","t","Ann"])").value(), *read);

  EXPECT_EQ(refusal<Settings>("{" + full + "}"), "missing field `sharerName`");
  EXPECT_EQ(refusal<Settings>("{" + full + R"(,"sharerName":null})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(refusal<Settings>("{" + full + R"(,"sharerName":"a","sharerName":"b"})"),
            "duplicate field `sharerName`");
  EXPECT_EQ(refusal<Settings>(R"(["e","b","k","s","p","w","t"])"), "missing field `sharerName`");
  EXPECT_EQ(refusal<Settings>(R"("e")"), R"(invalid type: string "e", expected struct Settings)");
}

TEST(SettingsForms, EngineConfigTakesDefaultsAndReadsEnumerationsByName) {
  auto minimal = read_strict<core::EngineConfig>(R"({"engine":"codex","claudeAuthMode":"subscription",)"
                                                 R"("anthropicApiKey":""})");
  ASSERT_TRUE(minimal) << minimal.error();
  core::EngineConfig expected;
  expected.engine = "codex";
  EXPECT_EQ(*minimal, expected);

  struct Case {
    const char* engine;
    const char* read;  // null: refused with `text`
    const char* text;
  };
  const Case cases[] = {
      {R"("cloud")", "cloud", nullptr},
      {R"({"cloud":null})", "cloud", nullptr},
      {R"("Codex")", nullptr, "unknown variant `Codex`, expected one of `local`, `claude`, `codex`, `gemini`, `cloud`"},
      {R"({"Cloud":null})", nullptr,
       "unknown variant `Cloud`, expected one of `local`, `claude`, `codex`, `gemini`, `cloud`"},
      {R"({"cloud":1})", nullptr, "invalid type: integer `1`, expected unit variant"},
      {R"({"cloud":null,"local":null})", nullptr, "invalid value: map, expected map with a single key"},
      {R"({})", nullptr, "invalid value: map, expected map with a single key"},
      {"3", nullptr, "invalid type: integer `3`, expected string or map"},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"engine":)") + c.engine + R"(,"claudeAuthMode":"apiKey","anthropicApiKey":"k"})";
    auto read = read_strict<core::EngineConfig>(text);
    if (c.read) {
      ASSERT_TRUE(read) << text << ": " << read.error();
      EXPECT_EQ(read->engine, c.read);
      EXPECT_EQ(read->claudeAuthMode, "apiKey");
    } else {
      EXPECT_EQ(refusal<core::EngineConfig>(text), c.text) << text;
    }
  }

  const std::string head = R"("engine":"local","claudeAuthMode":"subscription","anthropicApiKey":"")";
  struct Refusal {
    std::string text;
    std::string error;
  };
  const Refusal refusals[] = {
      {"{" + head + R"(,"cliPaths":{"claude":"c","codex":"x"}})", "missing field `gemini`"},
      {"{" + head + R"(,"cloudProvider":"openai"})",
       "unknown variant `openai`, expected one of `anthropic`, `openAi`, `custom`"},
      {"{" + head + R"(,"claudeAuthMode":"apiKey"})", "duplicate field `claudeAuthMode`"},
      {"{" + head + R"(,"autoSummarize":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {"{" + head + R"(,"cloudModel":null})", "invalid type: null, expected a string"},
      {R"({"engine":"local","anthropicApiKey":""})", "missing field `claudeAuthMode`"},
      {R"(["local"])", "missing field `claudeAuthMode`"},
  };
  for (const auto& r : refusals) EXPECT_EQ(refusal<core::EngineConfig>(r.text), r.error) << r.text;

  auto full = read_strict<core::EngineConfig>(
      R"(["gemini","apiKey","k",["a","b","c"],{"custom":null},"https://u","ck","m",true])");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (core::EngineConfig{"gemini", "apiKey", "k", {"a", "b", "c"}, "custom", "https://u", "ck", "m", true}));
  auto short_array = read_strict<core::EngineConfig>(R"(["claude","subscription","k"])");
  ASSERT_TRUE(short_array) << short_array.error();
  EXPECT_EQ(short_array->cloudProvider, "anthropic");
}

TEST(SettingsForms, SttConfigDefaultsItsCloudEndpoint) {
  auto only_backend = read_strict<core::SttConfig>(R"({"backend":"cloud"})");
  ASSERT_TRUE(only_backend) << only_backend.error();
  EXPECT_EQ(*only_backend, (core::SttConfig{"cloud", {}}));
  struct Refusal {
    const char* text;
    const char* error;
  };
  const Refusal refusals[] = {
      {R"({"backend":"cloud","cloud":{}})", "missing field `baseUrl`"},
      {R"({"backend":"remote"})", "unknown variant `remote`, expected `local` or `cloud`"},
      {R"({"cloud":{"baseUrl":"","apiKey":"","model":""}})", "missing field `backend`"},
      {R"({"backend":"local","cloud":{"baseUrl":"","apiKey":"","model":3}})",
       "invalid type: integer `3`, expected a string"},
  };
  for (const auto& r : refusals) EXPECT_EQ(refusal<core::SttConfig>(r.text), r.error) << r.text;
}

TEST(SettingsForms, ExclusionsFillDefaultsAndReadFromArrays) {
  struct Case {
    const char* text;
    Exclusion read;
  };
  const Case cases[] = {
      {R"({"app":"Notes"})", {"", "Notes", std::nullopt, true}},
      {R"({"app":"Notes","title":null,"enabled":false})", {"", "Notes", std::nullopt, false}},
      {R"(["org.x","X"])", {"org.x", "X", std::nullopt, true}},
      {R"(["org.x","X","Secret",false])", {"org.x", "X", "Secret", false}},
  };
  for (const auto& c : cases) {
    auto read = read_strict<Exclusion>(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.read) << c.text;
  }
  EXPECT_EQ(json_forms::exclusion_json(read_strict<Exclusion>(R"({"app":"Notes"})").value()).dump(),
            R"({"bundleId":"","app":"Notes","title":null,"enabled":true})");

  struct Refusal {
    const char* text;
    const char* error;
  };
  const Refusal refusals[] = {
      {R"(["org.x"])", "missing field `app`"},
      {R"({"bundleId":"org.x"})", "missing field `app`"},
      {R"({"app":"A","app":"B"})", "duplicate field `app`"},
      {R"({"app":"A","enabled":null})", "invalid type: null, expected a boolean"},
      {R"(["a","b",null,true,1])", "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& r : refusals) EXPECT_EQ(refusal<Exclusion>(r.text), r.error) << r.text;

  auto list = read_strict<std::vector<Exclusion>>(R"([{"app":"A"},["b","B"]])");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->size(), 2u);
}

}  // namespace
