#include <gtest/gtest.h>

#include <string>

#include "providers/provider_http.hpp"
#include "support/loopback_server.hpp"

namespace quorvane::providers {
namespace {

using Kind = ProviderError::Kind;

TEST(ProviderHttpTest, BaseUrlsCarryAKeyOnlyOverHttpsOrToPrivateHosts) {
  const std::string refused =
      "refusing to send an http request carrying an API key to a public host — use https, or point http at a "
      "loopback / private-network endpoint (LM Studio, ollama)";
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"https://api.example.com/v1/", ""},
      {"  HTTPS://api.example.com  ", ""},
      {"http://localhost:1234/v1", ""},
      {"http://LOCALHOST", ""},
      {"http://127.0.0.1:8080", ""},
      {"http://10.1.2.3", ""},
      {"http://172.31.255.255", ""},
      {"http://192.168.1.10", ""},
      {"http://169.254.9.9", ""},
      {"http://[::1]:8080", ""},
      {"http://[fd00::5]", ""},
      {"http://[fe80::1]", ""},
      {"http://[::ffff:10.0.0.1]", ""},
      {"http://8.8.8.8", refused},
      {"http://172.32.0.1", refused},
      {"http://100.64.0.1", refused},
      {"http://0.0.0.0", refused},
      {"http://[::]", refused},
      {"http://[2001:db8::1]", refused},
      {"http://[::ffff:8.8.8.8]", refused},
      {"api.example.com", "the base URL must start with http:// or https://: api.example.com"},
      {"ftp://files.example.com", "unsupported URL scheme `ftp://` — use http or https"},
      {"http://", "the base URL has no host"},
      {"ftp://", "the base URL has no host"},
      {"http://[::1", "malformed IPv6 host in the base URL"},
      // A host written as one number is the address it stands for, however it is read.
      {"http://134744072", refused},
      {"http://2130706433:8080", ""},
      // The host the client would connect to is the one judged: userinfo never hides it.
      {"http://public.example\\@10.0.0.1", "the base URL must not carry a user name or password"},
      {"http://8.8.8.8@10.0.0.1", "the base URL must not carry a user name or password"},
      {"https://user:secret@api.example.com", "the base URL must not carry a user name or password"},
  };
  for (const auto& c : cases) {
    auto checked = validate_base_url(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.url << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << c.url;
      EXPECT_EQ(checked.error().kind, Kind::Config) << c.url;
      EXPECT_EQ(checked.error().message, c.error) << c.url;
    }
  }
  auto normal = validate_base_url("https://api.example.com/v1///");
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->url, "https://api.example.com/v1");
}

TEST(ProviderHttpTest, ErrorsTakeTheProvidersMessageAndNeverTheKey) {
  const std::string key = "sk-secret-123";
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {R"({"error":{"message":"bad key sk-secret-123","type":"auth"}})", "bad key <redacted>"},
      {R"({"message":"over quota"})", "over quota"},
      {R"({"error":{"message":7,"type":"invalid_request"}})", "invalid_request"},
      {"  <html>Bad gateway sk-secret-123</html>  ", "<html>Bad gateway <redacted></html>"},
      {std::string(700, 'x'), std::string(600, 'x')},
      {std::string(599, 'a') + "é" + "tail", std::string(599, 'a') + "é"},  // characters, not bytes
  };
  for (const auto& c : cases) {
    const ProviderError error = provider_error_from_reply(401, c.body, key);
    EXPECT_EQ(error.kind, Kind::Http);
    EXPECT_EQ(error.message, c.message);
  }
  EXPECT_EQ(format_provider_error(provider_error_from_reply(502, "down", key)), "the provider returned HTTP 502: down");
  EXPECT_EQ(redact_api_key("k k kk", "k"), "<redacted> <redacted> <redacted><redacted>");
  EXPECT_EQ(redact_api_key("text", "  "), "text");
  // A key stored with blanks is found whether a reply echoes it trimmed or as stored.
  EXPECT_EQ(redact_api_key("got sk-1 and ' sk-1 '", " sk-1 "), "got <redacted> and ' <redacted> '");
}

TEST(ProviderHttpTest, RequestsGoOnlyToThePinnedAddressAndNeverFollowRedirects) {
  testing::LoopbackServer server;
  std::string agent;
  server.server().Get("/moved", [&](const httplib::Request& request, httplib::Response& response) {
    agent = request.get_header_value("User-Agent");
    response.set_redirect("http://127.0.0.1:1/elsewhere");
  });
  const int port = server.start();

  // The name resolves nowhere; the pin alone takes the request to the checked address.
  ProviderRequest request;
  request.url = "http://provider.invalid:" + std::to_string(port) + "/moved";
  request.pin = HttpRequest::Pin{"provider.invalid", port, {"127.0.0.1"}};
  auto reply = send_provider_request(request);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(agent, "quorvane/0.1");

  ProviderRequest unreachable;
  unreachable.url = "http://127.0.0.1:1/secret-key-in-path";
  unreachable.api_key = "secret-key-in-path";
  auto failed = send_provider_request(unreachable);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::Transport);
  EXPECT_TRUE(failed.error().message.starts_with("the request to the provider failed: ")) << failed.error().message;
  EXPECT_EQ(failed.error().message.find("secret-key-in-path"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::providers
