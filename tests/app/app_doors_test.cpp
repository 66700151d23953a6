// Outside input at every door of the running app: bodies built to crash a parser get each door's
// ordinary refusal and the app keeps answering; a request that reads two ways is refused; and a
// sequence of large requests, refused and accepted, leaves the app's memory near its idle size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/running_app.hpp"
#include "mcp/raw_http.hpp"
#include "support/body_flood.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::testing {
namespace {

// 70,000 levels of arrays: deep enough to exhaust any stack a recursive walk runs on.
std::string bomb() { return std::string(70'000, '[') + std::string(70'000, ']'); }

struct Door {
  const char* what;
  bool bridge;  // else the agent endpoint's server (agent and extension routes)
  const char* path;
  std::string body;
  int status;
  const char* answer;  // a piece of the reply's body
};

TEST(AppDoors, NestedAndOversizedBodiesAreRefusedAndTheAppKeepsRunning) {
  ::signal(SIGPIPE, SIG_IGN);  // a refused upload closes the socket under the client's writes
  TempDir home;
  RunningApp app(home.path());
  ASSERT_TRUE(app.started());
  ASSERT_NE(app.mcp_port(), 0) << app.log_text();

  const std::string nine_mib(9u << 20, ' ');
  const Door doors[] = {
      {"JSON-RPC id", false, "/mcp", R"({"jsonrpc":"2.0","method":"ping","id":)" + bomb() + "}", 400, "-32700"},
      {"tool arguments", false, "/mcp",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_media","arguments":{"query":)" +
           bomb() + "}}}",
       400, "-32700"},
      {"agent body over its cap", false, "/mcp", "[" + nine_mib + "]", 413, ""},
      {"DevTools event", false, "/devtools/events", R"({"token":"t","events":[{"kind":"console","args":)" + bomb() + "}]}",
       400, "invalid JSON"},
      {"DevTools batch over its cap", false, "/devtools/events", "[" + nine_mib + "]", 413, ""},
      {"invoke arguments", true, "/invoke", R"({"cmd":"list_media","args":)" + bomb() + "}", 400, "the body must be"},
      {"invoke command", true, "/invoke", R"({"cmd":)" + bomb() + "}", 400, "the body must be"},
      {"window event", true, "/emit", R"({"event":"x","payload":)" + bomb() + "}", 400, "the body must be"},
      {"invoke over the bridge's cap", true, "/invoke", std::string(65u << 20, ' '), 413, ""},
  };
  for (const auto& door : doors) {
    SCOPED_TRACE(door.what);
    httplib::Client client("127.0.0.1", door.bridge ? app.bridge_port() : app.mcp_port());
    client.set_read_timeout(scaled(std::chrono::seconds(60)));
    httplib::Headers headers;
    if (door.bridge) headers.emplace("x-quorvane-key", app.key());
    auto reply = client.Post(door.path, headers, door.body, "application/json");
    ASSERT_FALSE(app.exited()) << app.log_text();
    // A body over a cap may be refused before it is all sent: the server closes the connection.
    if (!reply && door.status == 413) continue;
    ASSERT_TRUE(reply) << httplib::to_string(reply.error()) << "\n" << app.log_text();
    EXPECT_EQ(reply->status, door.status) << reply->body;
    EXPECT_NE(reply->body.find(door.answer), std::string::npos) << reply->body;
    ASSERT_FALSE(app.exited()) << app.log_text();
  }

  // Deep, but within the limit: the command itself reads it, and refuses its type.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  auto typed = app.invoke("rename_media", nlohmann::json::parse(R"({"id":"x","title":)" + deep + "}"));
  ASSERT_TRUE(typed.is_object()) << app.log_text();
  EXPECT_EQ(typed["ok"], false);

  // Every door still answers.
  httplib::Client agent("127.0.0.1", app.mcp_port());
  auto ping = agent.Post("/mcp", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", "application/json");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(nlohmann::json::parse(ping->body)["id"], 7);
  EXPECT_EQ(app.invoke("open_library")["ok"], true);
  ASSERT_FALSE(app.exited());
}

// Two Hosts or two lengths could be read two ways by the app and whatever stands before it: every
// door refuses them before reading on.
TEST(AppDoors, ARequestThatReadsTwoWaysIsRefusedAtEveryDoor) {
  TempDir home;
  RunningApp app(home.path());
  ASSERT_TRUE(app.started());
  ASSERT_NE(app.mcp_port(), 0) << app.log_text();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string call = R"({"cmd":"open_library","args":{}})";
  struct Entrance {
    int port;
    std::string head;
    std::string body;
  };
  const std::vector<Entrance> doors = {
      {app.mcp_port(), "POST /mcp HTTP/1.1\r\nContent-Type: application/json\r\n", ping},
      {app.bridge_port(), "POST /invoke HTTP/1.1\r\nContent-Type: application/json\r\nx-quorvane-key: " + app.key() + "\r\n",
       call},
  };
  for (const auto& door : doors) {
    const std::string length = "Content-Length: " + std::to_string(door.body.size()) + "\r\n";
    for (const std::string& twice : {"Host: localhost\r\nHost: evil.example\r\n" + length,
                                    "Host: 127.0.0.1\r\n" + length + length}) {
      auto reply = raw_exchange(static_cast<std::uint16_t>(door.port), door.head + twice + "Connection: close\r\n\r\n" + door.body);
      EXPECT_EQ(reply.status, 400) << door.port << "\n" << twice;
    }
    auto once = raw_exchange(static_cast<std::uint16_t>(door.port),
                             door.head + "Host: localhost\r\n" + length + "Connection: close\r\n\r\n" + door.body);
    EXPECT_EQ(once.status, 200) << door.port << " " << once.body;
  }
}

// Refused bodies (over a cap, or where no route reads one) and accepted large ones, at the test
// bridge, the agent endpoint and the extension's route, one after another: afterwards the app's
// resident size comes back to within 50 MB of what it was idle. The figures are printed.
TEST(AppDoors, MemoryAfterASequenceOfLargeRequestsReturnsNearIdle) {
  ::signal(SIGPIPE, SIG_IGN);
  TempDir home;
  RunningApp app(home.path());
  ASSERT_TRUE(app.started());
  ASSERT_NE(app.mcp_port(), 0) << app.log_text();
  const std::string pid = std::to_string(app.pid());
  const auto bridge = static_cast<std::uint16_t>(app.bridge_port());
  const auto agent = static_cast<std::uint16_t>(app.mcp_port());
  const std::string key_line = "x-quorvane-key: " + app.key() + "\r\n";
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string json_type = "Content-Type: application/json\r\n";

  // Idle: once start-up's own work has settled, the smallest of a few looks.
  httplib::Client agent_client("127.0.0.1", agent);
  agent_client.set_read_timeout(scaled(std::chrono::seconds(60)));
  ASSERT_TRUE(agent_client.Post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "application/json"));
  EXPECT_EQ(app.invoke("list_media")["ok"], true);
  std::this_thread::sleep_for(scaled(std::chrono::seconds(2)));
  std::uint64_t idle = resident_bytes(pid);
  for (int look = 0; look < 5; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    idle = std::min(idle, resident_bytes(pid));
  }
  ASSERT_GT(idle, 0u);

  // The most the app held during the sequence (since its start where the kernel keeps no reset).
  std::ofstream("/proc/" + pid + "/clear_refs") << "5";
  constexpr std::uint64_t kHuge = 100ull << 20;
  struct Flood {
    const char* what;
    std::uint16_t port;
    std::string head;
    int times;
  };
  const std::vector<Flood> floods = {
      {"bridge: chunked invokes past the cap", bridge, "POST /invoke HTTP/1.1\r\n" + host + key_line + json_type, 6},
      {"bridge: chunked posts to no route", bridge, "POST /nowhere HTTP/1.1\r\n" + host + key_line, 4},
      {"agent: chunked calls past the cap", agent, "POST /mcp HTTP/1.1\r\n" + host + json_type, 6},
      {"agent: chunked posts to no route", agent, "POST /elsewhere HTTP/1.1\r\n" + host + json_type, 4},
      {"extension: chunked batches past the cap", agent, "POST /devtools/events HTTP/1.1\r\n" + host + json_type, 4},
  };
  for (const auto& f : floods) {
    for (int i = 0; i < f.times; ++i) {
      const auto sent = flood(f.port, f.head, kHuge, true);
      EXPECT_FALSE(sent.all_sent) << f.what << ": all of a 100 MiB body was taken";
      ASSERT_FALSE(app.exited()) << app.log_text();
    }
  }
  // Accepted bodies: calls whose arguments run to tens of megabytes, each answered.
  httplib::Client bridge_client("127.0.0.1", bridge);
  bridge_client.set_read_timeout(scaled(std::chrono::seconds(120)));
  for (int i = 0; i < 6; ++i) {
    const std::string title(30u << 20, static_cast<char>('a' + i));
    auto reply = bridge_client.Post("/invoke", {{"x-quorvane-key", app.key()}},
                                    R"({"cmd":"rename_media","args":{"id":"000000000000","title":")" + title + "\"}}",
                                    "application/json");
    ASSERT_TRUE(reply) << httplib::to_string(reply.error());
    EXPECT_EQ(reply->status, 200);
  }
  for (int i = 0; i < 8; ++i) {
    const std::string text(7u << 20, static_cast<char>('a' + i));
    auto reply = agent_client.Post("/mcp",
                                   R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_media","arguments":{"mediaId":")" +
                                       text + "\"}}}",
                                   "application/json");
    ASSERT_TRUE(reply) << httplib::to_string(reply.error());
    EXPECT_EQ(reply->status, 200);
  }
  ASSERT_FALSE(app.exited()) << app.log_text();

  const std::uint64_t highest = status_bytes(pid, "VmHWM:");
  std::uint64_t after = resident_bytes(pid);
  EXPECT_TRUE(eventually([&] {
    after = resident_bytes(pid);
    return after <= idle + (50ull << 20);
  }, std::chrono::seconds(20)))
      << "idle " << (idle >> 20) << " MiB, after " << (after >> 20) << " MiB";
  std::printf("[ memory ] idle %llu MiB, highest seen %llu MiB, after the sequence %llu MiB\n",
              static_cast<unsigned long long>(idle >> 20), static_cast<unsigned long long>(highest >> 20),
              static_cast<unsigned long long>(after >> 20));
  RecordProperty("idle_mib", static_cast<int>(idle >> 20));
  RecordProperty("after_mib", static_cast<int>(after >> 20));
  EXPECT_EQ(app.invoke("open_library")["ok"], true);
}

}  // namespace
}  // namespace quorvane::testing
