// The credentials of a page's telemetry never reach the DevTools log file: every case, in every
// variant, goes through the writer into a real file, and the file is searched for the secret
// bytes. Text that carries nothing secret is written byte for byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "devtools/redaction.hpp"
#include "devtools/session_log.hpp"
#include "redaction_cases.hpp"

namespace quorvane::devtools {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class RedactionLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("devtools-redaction-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The file one recording's log holds after the events went through the writer.
  std::string logged(const std::vector<Json>& events) {
    const fs::path path = dir_ / ("log-" + std::to_string(++logs_) + ".jsonl");
    auto log = open_session_log(path, {"Docs", 42, "chromium"}, 1'000'000);
    EXPECT_TRUE(log) << log.error();
    if (!log) return {};
    open_span(*log, 1'000'000);
    std::vector<TimedEvent> batch;
    for (std::size_t i = 0; i < events.size(); ++i) batch.push_back({events[i], 1'000'001 + i});
    const auto counts = ingest_devtools_batch(*log, std::move(batch));
    EXPECT_EQ(counts.accepted, events.size());
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  int logs_ = 0;
};

TEST_F(RedactionLog, NoSecretByteOfAnyCaseOrVariantReachesTheFile) {
  for (const auto& c : testing::secret_cases()) {
    for (const auto& variant : testing::variants_of(c.event)) {
      const std::string file = logged({variant.event});
      for (const auto& secret : c.secrets) {
        for (const auto& piece : testing::secret_pieces(secret)) {
          EXPECT_EQ(file.find(piece), std::string::npos) << c.name << " / " << variant.name << ": " << piece << "\n" << file;
        }
      }
      EXPECT_NE(file.find(kRedacted), std::string::npos) << c.name << " / " << variant.name;
    }
  }
}

TEST_F(RedactionLog, WhatIsNotSecretStaysReadable) {
  for (const auto& c : testing::secret_cases()) {
    const std::string file = logged({c.event});
    for (const auto& kept : c.kept) EXPECT_NE(file.find(kept), std::string::npos) << c.name << " lost " << kept << ":\n" << file;
  }
  const Json harmless = testing::harmless_event();
  const std::string file = logged({harmless});
  Json line = Json::parse(file);
  line.erase("offsetMs");
  EXPECT_EQ(line, harmless);
  for (const auto& control : testing::harmless_controls()) {
    Json written = Json::parse(logged({control.event}));
    written.erase("offsetMs");
    EXPECT_EQ(written, control.event) << control.name;
  }
}

TEST(RedactionText, ReplacesOnlyTheCredentialAndKeepsTheMarker) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"Location: https://a.example/cb?code=abc&state=s", "Location: https://a.example/cb?code=[redacted]&state=s"},
      {"X-Auth-Token: abc\r\nAccept: */*", "X-Auth-Token: [redacted]\r\nAccept: */*"},
      {"grant_type=authorization_code&code=abc&code_verifier=def", "grant_type=authorization_code&code=[redacted]&code_verifier=[redacted]"},
      {"Why? go to https://a.example/cb?CODE=abc now", "Why? go to https://a.example/cb?CODE=[redacted] now"},
      {"next=https%3A%2F%2Fa%2Fcb%3Fcode%3Dabc%26state%3Ds", "next=https%3A%2F%2Fa%2Fcb%3Fcode%3D[redacted]%26state%3Ds"},
      {"Basic dXNlcjpwYXNzMQ and Basic Auth", "Basic [redacted] and Basic Auth"},
      {"https://u:p4ss@a.example/", "https://u:[redacted]@a.example/"},
      {R"({"code": 404, "error": "x"})", R"({"code": 404, "error": "x"})"},
      {R"(body {"code": "abc", "n": 1})", R"(body {"code": "[redacted]", "n": 1})"},
      // Keys keep their issuer's prefix; a JWT and a key block go whole.
      {"use ghp_R8xk2Lm9Qp4Tz7Wv1Yb5Nc3Hd6Jf0Sg2Ea1.", "use ghp_[redacted]."},
      {"t=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln; ok", "t=[redacted]; ok"},
      {"-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIBkg\n-----END EC PRIVATE KEY-----",
       "-----BEGIN EC PRIVATE KEY-----\n[redacted]\n-----END EC PRIVATE KEY-----"},
      // A whole cookie list loses the values that look generated, whatever their names.
      {"remember=9fK2mQ7xZ4vL8pR1tW6y; lang=en", "remember=[redacted]; lang=en"},
      {"sid=abc123; theme=dark", "sid=[redacted]; theme=dark"},
      {"client%5Fsecret=s&page=2", "client%5Fsecret=[redacted]&page=2"},
      {"?a=1&amp;code=c&amp;b=2", "?a=1&amp;code=[redacted]&amp;b=2"},
      {"https://x9Kf2Lm8Qp4Rt7Vw1Zy3Bn5@git.example/r", "https://[redacted]@git.example/r"},
      {"42/chat,7[\"login\",{\"password\":\"p\"}]", "42/chat,7[\"login\",{\"password\":\"[redacted]\"}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace quorvane::devtools
