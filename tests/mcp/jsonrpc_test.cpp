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

// One message per request, as a client without the version header (2025-03-26) sends it. A
// reply of "" is no body at all.
TEST(JsonRpcTest, EnvelopeTable) {
  struct Case {
    std::string body;
    int status;
    std::string reply;  // compact, keys sorted
  };
  const std::string invalid_version =
      R"({"error":{"code":-32600,"message":"invalid request: \"jsonrpc\" must be \"2.0\""},)";
  const std::string bad_id =
      R"({"error":{"code":-32600,"message":"invalid request: \"id\" must be a string or an integer"},"id":null,"jsonrpc":"2.0"})";
  const std::string not_a_message =
      R"({"error":{"code":-32600,"message":"invalid request: a message carries a \"method\", or an \"id\" with a \"result\" or an \"error\""},)";
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 200, R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})", 200, R"({"id":"a-1","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":-7,"method":"ping"})", 200, R"({"id":-7,"jsonrpc":"2.0","result":{}})"},
      // Notifications, whatever their method, and the client's responses: accepted, no body.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {R"({"jsonrpc":"2.0","method":"no/such/method","params":{}})", 202, ""},
      {R"({"jsonrpc":"2.0","id":99,"result":{}})", 202, ""},
      {R"({"jsonrpc":"2.0","id":"r","error":{"code":-1,"message":"no"}})", 202, ""},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"bad"}})", 202, ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})", 200,
       R"({"error":{"code":-32601,"message":"method not found: notifications/initialized"},"id":1,"jsonrpc":"2.0"})"},
      // Ids the protocol does not take are refused, with no id to answer to.
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 400, bad_id},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", 400, bad_id},
      {R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})", 400, bad_id},
      {R"({"jsonrpc":"2.0","id":{"a":[1]},"method":"ping"})", 400, bad_id},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", 400, bad_id},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", 400, bad_id},
      // Another version of the envelope, or none; the id is kept where it is one.
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 400, invalid_version + R"("id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":2.0,"id":1,"method":"ping"})", 400, invalid_version + R"("id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"ping"})", 400, invalid_version + R"("id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","method":"notifications/initialized"})", 400, invalid_version + R"("id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"x","method":7})", 400,
       R"({"error":{"code":-32600,"message":"invalid request: \"method\" must be a string"},"id":"x","jsonrpc":"2.0"})"},
      // Neither a request nor a response; a valid id is answered to.
      {R"({"jsonrpc":"2.0","id":2})", 400, not_a_message + R"("id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2,"result":{},"error":{}})", 400, not_a_message + R"("id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","result":{}})", 400, not_a_message + R"("id":null,"jsonrpc":"2.0"})"},
      {R"("text")", 400,
       R"({"error":{"code":-32600,"message":"invalid request: a message is a JSON object"},"id":null,"jsonrpc":"2.0"})"},
  };
  FakeTools tools;
  for (const auto& c : cases) {
    auto reply = handle_jsonrpc(tools.caller(), post(c.body));
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.no_body ? "" : reply.body.dump(), c.reply) << c.body;
  }
  EXPECT_TRUE(tools.calls.empty());
}

// A batch is answered where the client's revision takes one (2025-03-26, also without the header):
// every request in order, notifications and responses without an entry, an invalid element with
// its own -32600; a revision without batches refuses it whole, before any of it runs.
TEST(JsonRpcTest, BatchesFollowTheClientsRevision) {
  FakeTools tools;
  const std::string batch = R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
                            R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
                            R"({"jsonrpc":"2.0","id":"t","method":"tools/call","params":{"name":"get_media"}},)"
                            R"({"jsonrpc":"2.0","id":5,"result":{}},)"
                            R"({"jsonrpc":"2.0","id":1.5,"method":"ping"},)"
                            R"({"jsonrpc":"2.0","id":3,"method":"initialize"},)"
                            R"({"jsonrpc":"2.0","id":4,"method":"nope"}])";
  for (const std::optional<std::string>& header : {std::optional<std::string>(), std::optional<std::string>("2025-03-26")}) {
    auto request = post(batch);
    if (header) request.headers.emplace_back("MCP-Protocol-Version", *header);
    auto reply = handle_jsonrpc(tools.caller(), request);
    EXPECT_EQ(reply.status, 200);
    ASSERT_TRUE(reply.body.is_array()) << reply.body.dump();
    ASSERT_EQ(reply.body.size(), 5u) << reply.body.dump();
    EXPECT_EQ(reply.body[0].dump(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(reply.body[1]["id"], "t");
    EXPECT_EQ(reply.body[1]["result"]["isError"], false);
    EXPECT_EQ(reply.body[2]["error"]["code"], -32600);
    EXPECT_EQ(reply.body[2]["id"], nullptr);
    EXPECT_EQ(reply.body[3]["error"]["code"], -32600) << "initialize never comes in a batch";
    EXPECT_EQ(reply.body[3]["id"], 3);
    EXPECT_EQ(reply.body[4]["error"]["code"], -32601);
  }
  EXPECT_EQ(tools.calls.size(), 2u);

  auto quiet = handle_jsonrpc(tools.caller(), post(R"([{"jsonrpc":"2.0","method":"notifications/initialized"},)"
                                                   R"({"jsonrpc":"2.0","id":9,"result":{}}])"));
  EXPECT_EQ(quiet.status, 202);
  EXPECT_TRUE(quiet.no_body);
  auto empty = handle_jsonrpc(tools.caller(), post("[]"));
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body["error"]["code"], -32600);

  for (const std::string version : {"2025-06-18", "2025-11-25", "2024-11-05"}) {
    auto request = post(batch);
    request.headers.emplace_back("mcp-protocol-version", version);
    auto refused = handle_jsonrpc(tools.caller(), request);
    EXPECT_EQ(refused.status, 400) << version;
    EXPECT_EQ(refused.body.dump(), R"({"error":{"code":-32600,"message":"invalid request: MCP )" + version +
                                        R"( takes one message per request, not a batch"},"id":null,"jsonrpc":"2.0"})");
    // The same messages one by one are answered.
    auto single = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    single.headers.emplace_back("MCP-Protocol-Version", version);
    EXPECT_EQ(handle_jsonrpc(tools.caller(), single).status, 200) << version;
  }
  EXPECT_EQ(tools.calls.size(), 2u) << "a refused batch runs nothing";
}

// The version header names a revision this server speaks, or the request is refused before its
// body is read.
TEST(JsonRpcTest, AnUnsupportedProtocolVersionHeaderIsRefused) {
  FakeTools tools;
  for (const std::string& version : std::vector<std::string>{"1999-01-01", std::string(300, 'x'), "", "2025-03-26 ", "2025-3-26"}) {
    auto request = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_media"}})");
    bool read = false;
    request.read_body = [&read]() -> std::expected<std::string, BodyError> {
      read = true;
      return std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    };
    request.headers.emplace_back("MCP-Protocol-Version", version);
    auto reply = handle_jsonrpc(tools.caller(), request);
    EXPECT_EQ(reply.status, 400) << version;
    EXPECT_EQ(reply.body["error"]["code"], -32600) << version;
    EXPECT_EQ(reply.body["error"]["message"],
              "invalid request: unsupported MCP-Protocol-Version; this server speaks 2024-11-05, 2025-03-26, "
              "2025-06-18 and 2025-11-25");
    EXPECT_FALSE(read) << version;
  }
  for (const std::string version : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"}) {
    auto request = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    request.headers.emplace_back("mcp-protocol-version", version);
    EXPECT_EQ(handle_jsonrpc(tools.caller(), request).status, 200) << version;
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
    EXPECT_EQ(handle_jsonrpc(tools.caller(), post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", type)).status, 415) << type;
  }
  EXPECT_EQ(handle_jsonrpc(tools.caller(), post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "Application/JSON; charset=utf-8")).status,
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
    auto reply = handle_jsonrpc(tools.caller(), post(R"({"jsonrpc":"2.0","id":1,"method":"initialize")" + params + "}"));
    return reply.body["result"]["protocolVersion"].get<std::string>();
  };
  EXPECT_EQ(version(R"(,"params":{"protocolVersion":"2024-11-05"})"), "2024-11-05");
  EXPECT_EQ(version(R"(,"params":{"protocolVersion":"2025-06-18"})"), "2025-06-18");
  EXPECT_EQ(version(R"(,"params":{"protocolVersion":"1999-01-01"})"), std::string(kLatestProtocolVersion));
  EXPECT_EQ(version(R"(,"params":{"protocolVersion":20241105})"), "2025-03-26");
  EXPECT_EQ(version(""), "2025-03-26");

  auto result = handle_jsonrpc(tools.caller(), post(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})")).body["result"];
  EXPECT_EQ(result["capabilities"].dump(), R"({"tools":{}})");
  EXPECT_EQ(result["serverInfo"].dump(), R"({"name":"quorvane","version":"0.3.1"})");
  const auto instructions = result["instructions"].get<std::string>();
  EXPECT_TRUE(instructions.starts_with("Control the running quorvane app: record the screen (capture_*), "));
  EXPECT_EQ(instructions.find('\n'), std::string::npos);
}

TEST(JsonRpcTest, ToolsCallWrapsOutcomes) {
  FakeTools tools;
  auto call = [&](const std::string& params) {
    return handle_jsonrpc(tools.caller(), post(R"({"jsonrpc":"2.0","id":7,"method":"tools/call")" + params + "}")).body["result"];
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
    return handle_jsonrpc(tools.caller(), post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")).body.dump();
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
