// The loopback server over real sockets: the guard against web pages, the route table, bodies
// over the cap, the bound on connections, and the start-up log lines.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "mcp/jsonrpc.hpp"
#include "mcp/local_server.hpp"
#include "mcp/raw_http.hpp"
#include "support/log_capture.hpp"

namespace quorvane::mcp {
namespace {

using testing::RawConnection;
using testing::raw_exchange;

ToolCaller no_tools() {
  return [](const std::string& name, const nlohmann::json&) -> Result<nlohmann::json> { return fail("no tool " + name); };
}

class LocalServerTest : public ::testing::Test {
 protected:
  void start(LocalServerOptions options = {}) {
    options.port = 0;
    Routes routes;
    routes.emplace("/mcp", [](const LocalRequest& request) { return handle_jsonrpc(no_tools(), request); });
    server_ = std::make_unique<LocalServer>(std::move(routes), options);
    auto port = server_->start();
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
  }

  // A ping with the given extra header lines.
  testing::RawReply ping(const std::string& headers, const std::string& target = "/mcp") {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    return raw_exchange(port_, "POST " + target + " HTTP/1.1\r\n" + headers + "Content-Type: application/json\r\n" +
                                   "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                   body);
  }

  std::unique_ptr<LocalServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(LocalServerTest, HostAndOriginGuard) {
  start();
  struct Case {
    std::string headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"Host: localhost:4320\r\n", 200},
      {"Host: 127.0.0.1:1\r\n", 200},
      {"Host: 127.0.0.1:abc\r\n", 200},
      {"Host: [::1]:4320\r\n", 200},
      {"Host: [::1]\r\n", 200},
      // Two Hosts, whichever comes first: refused, since readers may take either.
      {"host: 127.0.0.1\r\nHost: evil.example\r\n", 400},
      {"Host: evil.example\r\nHost: 127.0.0.1\r\n", 400},
      {"Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", 400},
      {"Host: localhost.\r\n", 403},
      {"Host: LOCALHOST\r\n", 403},
      {"Host: 127.0.0.2\r\n", 403},
      {"Host: [::1]x\r\n", 403},
      {"Host: [::1\r\n", 403},
      {"Host: localhost.evil.example\r\n", 403},
      {"", 403},  // no Host at all: no HTTP/1.1 client omits it
      {"Host: 127.0.0.1:4320\r\nOrigin: http://evil.example\r\n", 403},
      {"Host: 127.0.0.1:4320\r\nOrigin: null\r\n", 403},
      {"Host: 127.0.0.1:4320\r\nOrigin: http://127.0.0.1:4320\r\n", 403},
      {"Host: 127.0.0.1:4320\r\nOrigin: quorvane://localhost\r\n", 200},
      // Only the app's own page, exactly: no other host of the scheme, nothing after it.
      {"Host: 127.0.0.1:4320\r\nOrigin: quorvane://evil.example\r\n", 403},
      {"Host: 127.0.0.1:4320\r\nOrigin: quorvane://localhost.evil.example\r\n", 403},
      {"Host: 127.0.0.1:4320\r\nOrigin: quorvane://localhost:1\r\n", 403},
      {"Host: 127.0.0.1:4320\r\nOrigin: quorvane://\r\n", 403},
      {"Host: 127.0.0.1:4320\r\nOrigin: chrome-extension://abcdefghijklmnop\r\n", 403},
  };
  for (const auto& c : cases) {
    auto reply = ping(c.headers);
    EXPECT_EQ(reply.status, c.status) << c.headers;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, R"({"error":"forbidden"})") << c.headers;
    }
    if (c.status == 200) {
      EXPECT_EQ(reply.body, R"({"id":1,"jsonrpc":"2.0","result":{}})") << c.headers;
    }
    if (c.status == 400) {
      EXPECT_EQ(reply.body, R"({"error":"more than one Host or Content-Length header"})") << c.headers;
    }
  }
}

// Two Content-Lengths could frame the body two ways: refused before a byte of it is read, on the
// agent's route and everywhere else, and the connection ends; the server goes on serving.
TEST_F(LocalServerTest, TwoContentLengthsAreRefusedUnread) {
  start();
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  for (const std::string target : {"/mcp", "/elsewhere"}) {
    for (const std::string& lengths : std::vector<std::string>{"Content-Length: " + std::to_string(body.size()) + "\r\nContent-Length: 5\r\n",
                                      "Content-Length: 5\r\ncontent-length: 5\r\n"}) {
      RawConnection connection(port_);
      ASSERT_TRUE(connection.send("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                                  lengths + "\r\n" + body));
      auto reply = connection.read_reply();
      EXPECT_EQ(reply.status, 400) << target << " " << lengths;
      EXPECT_EQ(reply.body, R"({"error":"more than one Host or Content-Length header"})");
      EXPECT_TRUE(connection.read_sees_end()) << "the connection stays open after an ambiguous request";
    }
  }
  EXPECT_EQ(ping("Host: 127.0.0.1\r\n").status, 200);
}

// The transport's answers on the wire: a notification and a client's response get 202 with no
// body at all; a batch gets an array.
TEST_F(LocalServerTest, NotificationsAreAcceptedWithoutABody) {
  start();
  auto send = [&](const std::string& body, const std::string& extra = "") {
    return raw_exchange(port_, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra +
                                   "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                   body);
  };
  for (const std::string body : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                                 R"({"jsonrpc":"2.0","id":99,"result":{}})"}) {
    auto reply = send(body);
    EXPECT_EQ(reply.status, 202) << body;
    EXPECT_EQ(reply.body, "") << body;
    std::string head = reply.head;
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(head.find("content-length: 0"), std::string::npos) << reply.head;
    EXPECT_EQ(head.find("content-type"), std::string::npos) << reply.head;
  }
  auto batch = send(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])");
  EXPECT_EQ(batch.body, R"([{"id":1,"jsonrpc":"2.0","result":{}},{"id":2,"jsonrpc":"2.0","result":{}}])");
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "MCP-Protocol-Version: 1999-01-01\r\n").status, 400);
}

TEST_F(LocalServerTest, RouteTable) {
  start();
  const std::string host = "Host: 127.0.0.1\r\n";
  EXPECT_EQ(ping(host, "/mcp?x=1").status, 200);
  for (const char* target : {"/mcp/", "/MCP", "/", "/%6Dcp"}) {
    auto reply = ping(host, target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.body, R"({"error":"not found"})") << target;
  }
  auto get = raw_exchange(port_, "GET /mcp HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, R"({"error":"POST JSON-RPC only"})");
  EXPECT_NE(get.head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(get.head.find("Access-Control-"), std::string::npos);
  EXPECT_EQ(raw_exchange(port_, "DELETE /else HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n").status, 404);
  EXPECT_EQ(raw_exchange(port_, "OPTIONS /mcp HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n").status, 405);
  auto plain = raw_exchange(port_, "POST /mcp HTTP/1.1\r\n" + host +
                                       "Content-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_EQ(plain.status, 415);
}

TEST_F(LocalServerTest, BodyOverTheCapIsRefusedUnread) {
  start();
  const std::string host = "Host: 127.0.0.1\r\n";
  for (const char* target : {"/mcp", "/elsewhere"}) {
    RawConnection connection(port_);
    // Ten megabytes are declared and never sent: the answer comes without them.
    ASSERT_TRUE(connection.send(std::string("POST ") + target + " HTTP/1.1\r\n" + host +
                                "Content-Type: application/json\r\nContent-Length: 10485760\r\n\r\n{\"id\":"));
    auto reply = connection.read_reply();
    EXPECT_EQ(reply.status, std::string(target) == "/mcp" ? 413 : 404) << target;
  }
  // Sent in chunks, the body is read only up to the cap.
  RawConnection connection(port_);
  ASSERT_TRUE(connection.send("POST /mcp HTTP/1.1\r\n" + host +
                              "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
  for (int i = 0; i < 10 && connection.send(chunk); ++i) {
  }
  auto reply = connection.read_reply();
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, R"({"error":"request body too large"})");
  // A GET or OPTIONS (the extension's state route) takes no body through the routes: a chunked
  // one is refused before a byte of it is read, and a declared one past the cap too.
  for (const std::string method : {"GET", "OPTIONS"}) {
    for (const std::string framing : {"Transfer-Encoding: chunked\r\n", "Content-Length: 10485760\r\n"}) {
      RawConnection unread(port_);
      ASSERT_TRUE(unread.send(method + " /ext/state HTTP/1.1\r\n" + host + framing + "\r\n"));
      auto refused = unread.read_reply();
      EXPECT_EQ(refused.status, 413) << method << " " << framing;
      EXPECT_EQ(refused.body, R"({"error":"request body too large"})");
    }
  }
  // And the server goes on serving.
  EXPECT_EQ(ping(host).status, 200);
}

// An agent's calls stay on one connection: none of them is told to close it.
TEST_F(LocalServerTest, AKeptConnectionServesManyCalls) {
  start();
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  RawConnection connection(port_);
  for (int call = 0; call < 50; ++call) {
    ASSERT_TRUE(connection.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
        << "call " << call;
    auto reply = connection.read_reply();
    ASSERT_EQ(reply.status, 200) << "call " << call;
    std::string head = reply.head;
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(head.find("connection: close"), std::string::npos) << "call " << call;
  }
}

// A quit does not wait for agents' idle connections: stop() ends them at once, however long
// they could otherwise stay idle; a request being answered still gets its answer.
TEST_F(LocalServerTest, StopEndsKeptIdleConnectionsAndLetsARunningCallAnswer) {
  LocalServerOptions options;
  options.keep_alive_idle = std::chrono::hours(1);
  options.port = 0;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  Routes routes;
  routes.emplace("/mcp", [](const LocalRequest& request) { return handle_jsonrpc(no_tools(), request); });
  routes.emplace("/slow", [&entered, released](const LocalRequest&) {
    entered.set_value();
    released.wait();
    return JsonReply{200, nlohmann::json{{"done", true}}};
  });
  server_ = std::make_unique<LocalServer>(std::move(routes), options);
  auto port = server_->start();
  ASSERT_TRUE(port) << port.error();
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string call = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  RawConnection idle(*port);
  ASSERT_EQ(idle.exchange(call).status, 200);
  RawConnection never_asked(*port);
  RawConnection busy(*port);
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  entered.get_future().wait();

  auto stopping = std::async(std::launch::async, [this] { server_->stop(); });
  EXPECT_TRUE(idle.read_sees_end()) << "an idle kept connection was left open";
  EXPECT_TRUE(never_asked.read_sees_end());
  release.set_value();
  const auto answer = busy.read_reply();
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("\"done\":true"), std::string::npos) << answer.body;
  stopping.get();
}

TEST_F(LocalServerTest, ConnectionsBeyondTheBoundGet503AndServingGoesOn) {
  start({.max_connections = 1});
  const std::string host = "Host: 127.0.0.1\r\n";
  auto holder = std::make_unique<RawConnection>(port_);
  ASSERT_TRUE(holder->send("POST /mcp HTTP/1.1\r\n"));  // a request head that never ends
  // The holder's connection is admitted as soon as it is accepted; wait for the refusal.
  testing::RawReply busy;
  for (auto deadline = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(20));
       std::chrono::steady_clock::now() < deadline;) {
    busy = ping(host);
    if (busy.status == 503) break;
  }
  ASSERT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"error":"busy: too many requests at once; try again"})");
  holder.reset();
  testing::RawReply served;
  for (auto deadline = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(20));
       std::chrono::steady_clock::now() < deadline;) {
    served = ping(host);
    if (served.status == 200) break;
  }
  EXPECT_EQ(served.status, 200);
}

TEST(LocalServerStartTest, LogsReadyOrNotStarted) {
  testing::LogCapture log;
  LocalServer first(Routes{}, {.port = 0});
  auto port = first.start();
  ASSERT_TRUE(port);
  LocalServer second(Routes{}, {.port = *port});
  auto refused = second.start();
  ASSERT_FALSE(refused);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], fmt::format("[quorvane] MCP endpoint ready → http://127.0.0.1:{}/mcp\n", *port));
  EXPECT_EQ(lines[1], fmt::format("[quorvane] MCP endpoint not started on :{}: {}\n", *port, refused.error()));
  EXPECT_NE(refused.error().find("in use"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace quorvane::mcp
