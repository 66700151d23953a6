#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::HttpRequest;
using quorvane::HttpSendOptions;
using quorvane::send;
using quorvane::testing::LoopbackServer;
using quorvane::testing::TempDir;

const std::string kBig(1 << 20, 'q');

// Waits in small steps so a stopping server never hangs on a handler.
void idle(const std::atomic<bool>& stopping, std::chrono::milliseconds limit) {
  for (auto waited = 0ms; waited < limit && !stopping; waited += 10ms) std::this_thread::sleep_for(10ms);
}

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    quorvane::set_http_overrides({});
    ::unsetenv("QUORVANE_CA_FILE");
    ::unsetenv("QUORVANE_HOST_MAP");
    auto& s = server.server();
    s.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Reply", "yes");
      res.set_content("GET " + req.get_header_value("X-Test"), "text/plain");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("POST " + req.get_header_value("Content-Type") + " " + req.body, "text/plain");
    });
    s.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("PUT " + req.body, "text/plain");
    });
    s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("status body", "text/plain");
    });
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kBig, "application/octet-stream");
    });
    s.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        if (stopping) return false;
        std::string chunk(16 * 1024, 'e');
        if (!sink.write(chunk.data(), chunk.size())) return false;
        idle(stopping, 20ms);
        return true;
      });
    });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      idle(stopping, 10s);
      res.set_content("late", "text/plain");
    });
    server.start();
  }

  void TearDown() override {
    stopping = true;
    server.stop();
    quorvane::set_http_overrides({});
  }

  std::atomic<bool> stopping{false};
  LoopbackServer<> server;
};

TEST_F(HttpClient, SendsMethodsHeadersAndBodies) {
  HttpRequest get{.url = server.url("/echo")};
  get.headers.add("X-Test", "hello");
  auto got = send(get);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "GET hello");
  EXPECT_EQ(got->headers.get("x-reply"), "yes");
  EXPECT_EQ(got->headers.get("X-REPLY"), "yes");
  EXPECT_EQ(got->headers.get("X-Absent"), std::nullopt);

  HttpRequest post{.method = "POST", .url = server.url("/echo"), .body = R"({"a":1})"};
  post.headers.add("Content-Type", "application/json");
  std::uint64_t uploaded = 0;
  auto posted = send(post, {.on_upload = [&](std::uint64_t done, std::optional<std::uint64_t>) { uploaded = done; }});
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(posted->body, R"(POST application/json {"a":1})");
  EXPECT_EQ(uploaded, post.body.size());

  auto put = send({.method = "PUT", .url = server.url("/echo"), .body = "replaced"});
  ASSERT_TRUE(put) << put.error();
  EXPECT_EQ(put->body, "PUT replaced");
}

TEST_F(HttpClient, NonSuccessStatusesAndRedirectsAreResponses) {
  for (int status : {201, 204, 404, 500, 503}) {
    auto response = send({.url = server.url("/status/" + std::to_string(status))});
    ASSERT_TRUE(response) << status << ": " << response.error();
    EXPECT_EQ(response->status, status);
  }
  auto kept = send({.url = server.url("/moved")});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->headers.get("location"), "/echo");

  auto followed = send({.url = server.url("/moved"), .follow_redirects = true});
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "GET ");
  EXPECT_EQ(followed->headers.get("X-Reply"), "yes");  // headers of the final response only
  EXPECT_EQ(followed->headers.get("Location"), std::nullopt);

  // Downloads that must stay on https refuse a redirect to plain http.
  EXPECT_FALSE(send({.url = server.url("/moved"), .follow_redirects = true, .redirect_https_only = true}));
}

TEST_F(HttpClient, BodyHandlerTakesTheChunksWithTheStatusAndCanRefuseThem) {
  std::string received;
  std::vector<int> statuses;
  auto response = send({.url = server.url("/big")}, {.on_body = [&](int status, std::string_view chunk) -> quorvane::Status {
                         statuses.push_back(status);
                         received.append(chunk);
                         return {};
                       }});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(received, kBig);
  EXPECT_TRUE(response->body.empty());
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), static_cast<long>(statuses.size()));

  auto refused = send({.url = server.url("/big")},
                      {.on_body = [](int, std::string_view) -> quorvane::Status { return quorvane::fail("disk full"); }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "disk full");
}

TEST_F(HttpClient, DownloadsToAFileWithProgressReachingTheTotal) {
  TempDir dir;
  auto target = dir / "big.bin";
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
  auto response = send({.url = server.url("/big")},
                       {.on_download = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
                          seen.emplace_back(done, total);
                        },
                        .output_file = target});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(response->body.empty());

  std::ifstream file(target, std::ios::binary);
  std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, kBig);

  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().first, kBig.size());
  EXPECT_EQ(seen.back().second, kBig.size());
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].first, seen[i].first);
}

TEST_F(HttpClient, StopTokenCancelsADownloadAndRemovesThePartialFile) {
  TempDir dir;
  auto target = dir / "endless.bin";
  std::stop_source stop;
  std::uint64_t received = 0;
  auto response = send({.url = server.url("/endless")},
                       {.on_download = [&](std::uint64_t done, std::optional<std::uint64_t>) {
                          received = done;
                          if (done >= 64 * 1024) stop.request_stop();
                        },
                        .stop = stop.get_token(),
                        .output_file = target});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "request cancelled");
  EXPECT_GE(received, 64u * 1024);
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(HttpClient, StopFromAnotherThreadCancelsAWaitingRequest) {
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto response = send({.url = server.url("/slow")}, {.stop = stop.get_token()});
  canceller.join();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "request cancelled");

  auto already = send({.url = server.url("/echo")}, {.stop = stop.get_token()});
  ASSERT_FALSE(already);
  EXPECT_EQ(already.error(), "request cancelled");
}

TEST_F(HttpClient, TimeoutsAndStallsAreNamed) {
  auto timed_out = send({.url = server.url("/slow"), .total_timeout = 300ms});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "request timed out");

  auto stalled = send({.url = server.url("/slow"), .low_speed_bytes = 1000, .low_speed_time = 1s});
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().starts_with("request stalled: ")) << stalled.error();
}

TEST_F(HttpClient, RefusedConnectionSaysSo) {
  // A bound socket that never listens refuses connections, and keeps its port from others.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  auto response = send({.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/"});
  ::close(fd);
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().starts_with("could not connect: ")) << response.error();
  EXPECT_NE(response.error().find("127.0.0.1"), std::string::npos) << response.error();
}

TEST_F(HttpClient, ManyThreadsSendAtOnce) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // Four at a time: the test server's listen backlog is five.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto response = send({.url = server.url("/echo")});
        if (response && response->status == 200) ++ok;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok, 80);
}

TEST(HttpHostMap, ParsesEntriesAndRefusesMalformedOnes) {
  auto routes = quorvane::parse_host_map(" api.example.com:443=127.0.0.1:8443, other.host:443=127.0.0.1:9000 ,");
  ASSERT_TRUE(routes) << routes.error();
  ASSERT_EQ(routes->size(), 2u);
  EXPECT_EQ((*routes)[0].host, "api.example.com");
  EXPECT_EQ((*routes)[0].port, 443);
  EXPECT_EQ((*routes)[0].to_host, "127.0.0.1");
  EXPECT_EQ((*routes)[0].to_port, 8443);
  EXPECT_EQ((*routes)[1].host, "other.host");
  EXPECT_EQ((*routes)[1].to_port, 9000);

  for (const char* bad : {"api.example.com=127.0.0.1:1", "a:443", "a:443=b:x", "a:70000=b:1", ":443=b:1"}) {
    auto parsed = quorvane::parse_host_map(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error(), std::string("invalid host map entry `") + bad + "` (expected host:port=host:port)");
  }
}

class HttpsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    quorvane::set_http_overrides({});
    ::unsetenv("QUORVANE_CA_FILE");
    ::unsetenv("QUORVANE_HOST_MAP");
    certificates = quorvane::testing::make_test_certificates(dir.path(), {"api.fake.test"});
    server.emplace(certificates.cert_file.c_str(), certificates.key_file.c_str());
    server->server().Get("/x", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("secure " + req.get_header_value("Host"), "text/plain");
    });
    port = server->start();
    route = "api.fake.test:" + std::to_string(port) + "=127.0.0.1:" + std::to_string(port);
    url = "https://api.fake.test:" + std::to_string(port) + "/x";
  }
  void TearDown() override {
    quorvane::set_http_overrides({});
    ::unsetenv("QUORVANE_CA_FILE");
    ::unsetenv("QUORVANE_HOST_MAP");
  }

  TempDir dir;
  quorvane::testing::TestCertificates certificates;
  std::optional<LoopbackServer<httplib::SSLServer>> server;
  int port = 0;
  std::string route;
  std::string url;
};

TEST_F(HttpsClient, MappedHostIsTrustedOnlyThroughTheTestCa) {
  auto routes = quorvane::parse_host_map(route);
  ASSERT_TRUE(routes) << routes.error();

  quorvane::set_http_overrides({.routes = *routes});
  auto untrusted = send({.url = url});
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("secure connection failed: ")) << untrusted.error();

  quorvane::set_http_overrides({.ca_file = certificates.ca_file, .routes = *routes});
  auto trusted = send({.url = url});
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(trusted->status, 200);
  // The URL's host name went out in the Host header (and SNI), not the loopback address.
  EXPECT_EQ(trusted->body, "secure api.fake.test:" + std::to_string(port));
}

TEST_F(HttpsClient, EnvironmentOverridesWorkTheSame) {
  ::setenv("QUORVANE_HOST_MAP", route.c_str(), 1);
  auto untrusted = send({.url = url});
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("secure connection failed: ")) << untrusted.error();

  ::setenv("QUORVANE_CA_FILE", certificates.ca_file.c_str(), 1);
  auto trusted = send({.url = url});
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(trusted->body, "secure api.fake.test:" + std::to_string(port));

  ::setenv("QUORVANE_HOST_MAP", "not a map", 1);
  auto misconfigured = send({.url = url});
  ASSERT_FALSE(misconfigured);
  EXPECT_EQ(misconfigured.error(),
            "QUORVANE_HOST_MAP: invalid host map entry `not a map` (expected host:port=host:port)");
}

}  // namespace
