// The JSON-RPC envelope of /mcp as a pure request-to-reply function, and the catalogue it lists.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "mcp/jsonrpc.hpp"
#include "mcp/tool_catalogue.hpp"

namespace quorvane::mcp {
namespace {

using nlohmann::json;

LocalRequest post(std::string body, std::string content_type = "application/json") {
  LocalRequest request;
  request.method = "POST";
  request.target = "/mcp";
  request.headers = {{"Host", "127.0.0.1:4320"}, {"Content-Type", std::move(content_type)}};
  request.read_body = [body = std::move(body)]() -> std::expected<std::string, BodyError> { return body; };
  return request;
}

// Records the calls; "fails" fails, anything else answers its arguments.
struct FakeTools {
  std::vector<std::pair<std::string, json>> calls;
  ToolCaller caller() {
    return [this](const std::string& name, const json& arguments) -> Result<json> {
      calls.emplace_back(name, arguments);
      if (name == "fails") return fail("it failed");
      return json{{"echo", arguments}};
    };
  }
};

std::string file_text(const char* path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(JsonRpcTest, EnvelopeTable) {
  struct Case {
    std::string body;
    int status;
    std::string reply;  // compact, keys sorted
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, "{}"},
      {R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})", 200,
       R"({"error":{"code":-32601,"message":"method not found: notifications/initialized"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 200, R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"a":[1]},"method":"ping"})", 200, R"({"id":{"a":[1]},"jsonrpc":"2.0","result":{}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 202, "{}"},
      {R"("text")", 202, "{}"},
      {R"({"id":"x","method":7})", 200,
       R"({"error":{"code":-32601,"message":"method not found: "},"id":"x","jsonrpc":"2.0"})"},
  };
  FakeTools tools;
  for (const auto& c : cases) {
    auto reply = handle_jsonrpc(tools.caller(), post(c.body));
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body.dump(), c.reply) << c.body;
  }
  EXPECT_TRUE(tools.calls.empty());
}

TEST(JsonRpcTest, RefusalsBeforeAnyMethodRuns) {
  FakeTools tools;
  auto request = post("{}");
  request.method = "GET";
  bool read = false;
  request.read_body = [&read]() -> std::expected<std::string, BodyError> {
    read = true;
    return std::string();
  };
  auto reply = handle_jsonrpc(tools.caller(), request);
  EXPECT_EQ(reply.status, 405);
  EXPECT_EQ(reply.body.dump(), R"({"error":"POST JSON-RPC only"})");
  EXPECT_FALSE(read) << "the body of a wrong method is not read";

  // A page elsewhere can send text/plain without a preflight; it is not served.
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data", ""}) {
    EXPECT_EQ(handle_jsonrpc(tools.caller(), post(R"({"id":1,"method":"ping"})", type)).status, 415) << type;
  }
  EXPECT_EQ(handle_jsonrpc(tools.caller(), post(R"({"id":1,"method":"ping"})", "Application/JSON; charset=utf-8")).status,
            200);

  auto invalid = handle_jsonrpc(tools.caller(), post("{\"id\":1,"));
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body["id"], nullptr);
  EXPECT_EQ(invalid.body["error"]["code"], -32700);
  EXPECT_TRUE(invalid.body["error"]["message"].get<std::string>().starts_with("parse error: "));

  EXPECT_EQ(handle_jsonrpc(tools.caller(), post("{\"id\":\"\xff\"}")).body.dump(), R"({"error":"unreadable body"})");
  auto too_large = post("");
  too_large.read_body = []() -> std::expected<std::string, BodyError> { return std::unexpected(BodyError::TooLarge); };
  EXPECT_EQ(handle_jsonrpc(tools.caller(), too_large).status, 413);
  EXPECT_TRUE(tools.calls.empty());
}

TEST(JsonRpcTest, InitializeAnswersAVersionItSpeaks) {
  FakeTools tools;
  auto version = [&](const std::string& params) {
    auto reply = handle_jsonrpc(tools.caller(), post(R"({"id":1,"method":"initialize")" + params + "}"));
    return reply.body["result"]["protocolVersion"].get<std::string>();
  };
  EXPECT_EQ(version(R"(,"params":{"protocolVersion":"2024-11-05"})"), "2024-11-05");
  EXPECT_EQ(version(R"(,"params":{"protocolVersion":"2025-06-18"})"), "2025-06-18");
  EXPECT_EQ(version(R"(,"params":{"protocolVersion":"1999-01-01"})"), std::string(kLatestProtocolVersion));
  EXPECT_EQ(version(R"(,"params":{"protocolVersion":20241105})"), "2025-03-26");
  EXPECT_EQ(version(""), "2025-03-26");

  auto result = handle_jsonrpc(tools.caller(), post(R"({"id":1,"method":"initialize"})")).body["result"];
  EXPECT_EQ(result["capabilities"].dump(), R"({"tools":{}})");
  EXPECT_EQ(result["serverInfo"].dump(), R"({"name":"quorvane","version":"0.3.1"})");
  const auto instructions = result["instructions"].get<std::string>();
  EXPECT_TRUE(instructions.starts_with("Control the running quorvane app: record the screen (capture_*), "));
  EXPECT_EQ(instructions.find('\n'), std::string::npos);
}

TEST(JsonRpcTest, ToolsCallWrapsOutcomes) {
  FakeTools tools;
  auto call = [&](const std::string& params) {
    return handle_jsonrpc(tools.caller(), post(R"({"id":7,"method":"tools/call")" + params + "}")).body["result"];
  };
  auto ok = call(R"(,"params":{"name":"get_media","arguments":{"mediaId":"m1"}})");
  EXPECT_EQ(ok["isError"], false);
  EXPECT_EQ(ok["content"].dump(),
            json::array({{{"text", "{\n  \"echo\": {\n    \"mediaId\": \"m1\"\n  }\n}"}, {"type", "text"}}}).dump());

  auto failed = call(R"(,"params":{"name":"fails"})");
  EXPECT_EQ(failed.dump(), R"({"content":[{"text":"it failed","type":"text"}],"isError":true})");

  call("");
  call(R"(,"params":{"name":"x","arguments":"text"})");
  call(R"(,"params":{"name":"x","arguments":[1]})");
  ASSERT_EQ(tools.calls.size(), 5u);
  EXPECT_EQ(tools.calls[1], (std::pair<std::string, json>{"fails", json::object()}));
  EXPECT_EQ(tools.calls[2], (std::pair<std::string, json>{"", json::object()}));
  EXPECT_EQ(tools.calls[3].second, json("text"));
  EXPECT_EQ(tools.calls[4].second, json::array({1}));
}

TEST(CatalogueTest, ListsTheFileByteForByteOnEveryCall) {
  FakeTools tools;
  const auto list = [&] {
    return handle_jsonrpc(tools.caller(), post(R"({"id":1,"method":"tools/list"})")).body.dump();
  };
  const std::string first = list();
  EXPECT_EQ(first, list());
  const json file = json::parse(file_text(QUORVANE_TOOL_CATALOGUE));
  EXPECT_EQ(first, R"({"id":1,"jsonrpc":"2.0","result":{"tools":)" + file.dump() + "}}");
  // The entry as agents read it, written out in full once.
  EXPECT_NE(first.find(
                R"({"description":"One media item by id.","inputSchema":{"properties":{"mediaId":{"description":"media_items row id","type":"string"}},"required":["mediaId"],"type":"object"},"name":"get_media"})"),
            std::string::npos);
}

// What every entry must look like: exactly name/description/inputSchema, schema keywords from the
// small allowed set, "required" only when something is required, numbers as plain integers.
void check_schema(const json& schema, const std::string& where, bool top) {
  static const std::set<std::string> allowed = {"type",    "description", "enum", "minimum", "maximum",
                                                "minItems", "items",      "properties", "required"};
  for (const auto& [key, value] : schema.items()) {
    EXPECT_TRUE(allowed.contains(key)) << where << " uses " << key;
    if (value.is_number()) {
      EXPECT_TRUE(value.is_number_unsigned()) << where << "." << key;
    }
  }
  EXPECT_TRUE(schema.contains("type")) << where;
  if (top) {
    EXPECT_TRUE(schema.contains("properties")) << where;
  }
  if (schema.contains("required")) {
    EXPECT_FALSE(schema["required"].empty()) << where;
  }
  if (schema.contains("properties")) {
    for (const auto& [name, property] : schema["properties"].items()) check_schema(property, where + "." + name, false);
  }
  if (schema.contains("items")) check_schema(schema["items"], where + "[]", false);
}

TEST(CatalogueTest, FortyTwoWellFormedToolsInOrder) {
  const json& catalogue = mcp_tool_list();
  ASSERT_EQ(catalogue.size(), 42u);
  const std::vector<std::string> expected_order = {
      "store_info", "list_media", "get_media", "import_media", "rename_media", "trash_media", "restore_media",
      "list_trashed", "delete_media_forever", "empty_trash", "reveal_media", "play_media", "export_media",
      "share_media", "revoke_share", "add_shared_link", "import_from_url", "list_url_imports", "cancel_url_import",
      "capture_status", "list_displays", "list_windows", "list_cameras", "capture_start", "capture_stop",
      "capture_pause", "capture_resume", "capture_cancel", "transcribe_media", "get_transcript", "get_console_logs",
      "get_network_requests", "detect_scenes", "get_scene_frames", "search_media", "add_recording_note", "get_notes",
      "add_note", "get_edits", "render_edits", "render_timeline", "stitch_media"};
  std::vector<std::string> names;
  int with_required = 0;
  for (const auto& entry : catalogue) {
    EXPECT_EQ(entry.size(), 3u);
    names.push_back(entry["name"]);
    EXPECT_FALSE(entry["description"].get<std::string>().empty());
    check_schema(entry["inputSchema"], names.back(), true);
    with_required += entry["inputSchema"].contains("required");
  }
  EXPECT_EQ(names, expected_order);
  EXPECT_EQ(with_required, 28);

  auto schema = [&](std::size_t index) { return catalogue[index]["inputSchema"].dump(); };
  EXPECT_EQ(schema(0), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(catalogue[33]["inputSchema"]["properties"]["width"]["type"].dump(), R"(["integer","string"])");
  EXPECT_EQ(catalogue[33]["inputSchema"]["properties"]["region"]["required"].dump(), R"(["x","y"])");
  EXPECT_EQ(catalogue[23]["inputSchema"]["properties"]["region"]["required"].dump(), R"(["x","y","width","height"])");
  EXPECT_FALSE(catalogue[23]["inputSchema"].contains("required"));
  EXPECT_EQ(catalogue[34]["inputSchema"]["properties"]["limit"].dump(), R"({"maximum":100,"minimum":1,"type":"integer"})");
  EXPECT_EQ(catalogue[41]["inputSchema"]["properties"]["clips"]["minItems"], 1);
}

}  // namespace
}  // namespace quorvane::mcp
