// Bodies built to crash a parser, sent to every door of the running app that reads JSON from
// outside: each gets its door's ordinary refusal, and the app keeps answering.
#include <gtest/gtest.h>

#include <string>

#include "app/running_app.hpp"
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

}  // namespace
}  // namespace quorvane::testing
