// The AI tool connection on settings files in a temporary home, and the connection commands
// through the dispatcher.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "commands/command_fixture.hpp"
#include "mcp/ai_tools.hpp"
#include "mcp/connect_info.hpp"
#include "mcp/mcp_commands.hpp"

namespace quorvane::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kUnexpected = "the tool's settings file contains something unexpected";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  // Bytes are copied unchanged, which the byte-for-byte comparisons rely on. A file that cannot be
  // opened reads as an empty string.
  buffer << in.rdbuf();
  return buffer.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // Replaces whatever the file held. The temporary stream closes at the end of the statement, so
  // the text is on disk before the caller goes on.
  std::ofstream(path, std::ios::binary) << text;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // Drops the file type and keeps the permission bits with setuid, setgid and sticky. If stat
  // fails, the zeroed struct gives 0.
  return info.st_mode & 07777;
}

// Runs the connection code both directly and through the dispatcher, with each tool's settings
// kept under the fixture's temporary home.
class AiToolsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    register_mcp_commands(dispatcher_);
  }
  const fs::path& home() const { return home_.home(); }
  Result<fs::path> connect(std::string_view key, const fs::path& npx = {}) {
    // The key must name a known tool, as the lookup result is dereferenced unchecked. The URL
    // carries the fixed port, not that of a running endpoint.
    return connect_ai_tool(*find_ai_tool(key), home(), npx, mcp_endpoint_url(kMcpPort));
  }
};

TEST_F(AiToolsTest, ConnectRewritesOnlyTheEntryAndKeepsNumbersAndMode) {
  const fs::path settings = home() / ".claude.json";
  write_file(settings,
             "{\"zeta\":{\"big\":18446744073709551615,\"neg\":-9223372036854775808,\"pi\":3.14159,\"one\":1.0,"
             "\"tiny\":1e-07},\n\t\"mcpServers\" : {\"other\":{\"command\":\"x\",\"args\":[1,2]},"
             "\"quorvane\":{\"url\":\"http://127.0.0.1:9/mcp\"}},\"alpha\":\"\\u00e9\",\"list\":[]}");
  ::chmod(settings.c_str(), 0640);
  auto written = connect("claude-code");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, settings);
  EXPECT_EQ(read_file(settings), R"({
  "alpha": "é",
  "list": [],
  "mcpServers": {
    "other": {
      "args": [
        1,
        2
      ],
      "command": "x"
    },
    "quorvane": {
      "type": "http",
      "url": "http://127.0.0.1:4320/mcp"
    }
  },
  "zeta": {
    "big": 18446744073709551615,
    "neg": -9223372036854775808,
    "one": 1.0,
    "pi": 3.14159,
    "tiny": 1e-07
  }
}
)");
  EXPECT_EQ(mode_of(settings), 0640u);
  EXPECT_EQ(ai_tool_status(*find_ai_tool("claude-code"), home()), json_forms::ToolState::Connected);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(home()), fs::directory_iterator()), 1);
}

TEST_F(AiToolsTest, RefusedSettingsStayByteForByte) {
  const fs::path settings = home() / ".claude.json";
  // Each text is either not plain JSON with an object at the top, has an mcpServers that is not an
  // object, or would lose something when written back: 1.50 would come out as 1.5, the 24-digit
  // integer does not fit 64 bits, and of two "a" keys only one could stay.
  const std::vector<std::string> refused = {
      "[]", "{\"a\":1,}", "// note\n{}", "{\"mcpServers\":\"x\"}", "{\"mcpServers\":null}", "{\"n\":1E5}",
      "{\"n\":1.50}", "{\"n\":123456789012345678901234}", "{\"a\":1,\"a\":2}", "{} {}",
  };
  for (const auto& text : refused) {
    write_file(settings, text);
    auto written = connect("claude-code");
    ASSERT_FALSE(written) << text;
    EXPECT_EQ(written.error(), kUnexpected) << text;
    EXPECT_EQ(read_file(settings), text);
  }
  // The byte 0xff cannot occur in UTF-8, so this is reported as a read failure and not as
  // unexpected content.
  write_file(settings, "\xff\xfe{}");
  EXPECT_TRUE(connect("claude-code").error().starts_with("could not read the tool's settings file: "));
}

TEST_F(AiToolsTest, NewAndBlankFilesBecomeTheEntryAlone) {
  auto written = connect("cursor");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, home() / ".cursor" / "mcp.json");
  EXPECT_EQ(read_file(*written), "{\n  \"mcpServers\": {\n    \"quorvane\": {\n      \"url\": \"http://127.0.0.1:4320/mcp\"\n    }\n  }\n}\n");
  // A file created here is private to its owner, whereas an existing one keeps its own mode, as
  // with 0640 above.
  EXPECT_EQ(mode_of(*written), 0600u);

  // Whitespace alone is not valid JSON, yet it is accepted as a blank file and not refused.
  write_file(home() / ".claude.json", " \n\t ");
  ASSERT_TRUE(connect("claude-code"));
  EXPECT_EQ(json::parse(read_file(home() / ".claude.json")),
            json::parse(R"({"mcpServers":{"quorvane":{"type":"http","url":"http://127.0.0.1:4320/mcp"}}})"));
}

TEST_F(AiToolsTest, LinkedSettingsStayALinkToTheRewrittenFile) {
  // The real file sits in another folder, so renaming a new file over the link's own path would
  // break the link and leave this one unchanged.
  const fs::path real = home() / "dotfiles" / "claude.json";
  write_file(real, "{}");
  fs::create_symlink(real, home() / ".claude.json");
  ASSERT_TRUE(connect("claude-code"));
  EXPECT_TRUE(fs::is_symlink(home() / ".claude.json"));
  EXPECT_TRUE(json::parse(read_file(real))["mcpServers"].contains("quorvane"));
}

TEST_F(AiToolsTest, AWriteThatFailsMidwayLeavesTheOriginal) {
  const fs::path settings = home() / ".claude.json";
  // About 4,000 bytes, so the rewritten text is sure to pass the 1,024-byte limit set below.
  const std::string original = "{\"keep\":\"" + std::string(4000, 'k') + "\"}";
  write_file(settings, original);
  // Files may not grow past 1 KB while the rewrite runs: the write fails part of the way in.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit is lowered. With the hard limit untouched, the process may raise it again
  // without privileges.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit applies to the whole process, so it is put back straight after this call, before an
  // assertion can return or the test runner has to write.
  auto written = connect("claude-code");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_FALSE(written);
  // A failed write is reported with the same wording as a failed read.
  EXPECT_TRUE(written.error().starts_with("could not read the tool's settings file: ")) << written.error();
  EXPECT_EQ(read_file(settings), original);
  EXPECT_EQ(std::distance(fs::directory_iterator(home()), fs::directory_iterator()), 1) << "no temporary file left";
}

TEST_F(AiToolsTest, DesktopClientStartsThePinnedBridgeThroughNpx) {
  const fs::path bin = home_.root() / "node" / "bin";
  write_file(bin / "npx", "#!/bin/sh\n");
  const std::string other = (home_.root() / "empty").string();
  // The search path holds a folder without npx, then an empty entry, then the right folder; the
  // lookup has to pass the first two to reach bin.
  auto npx = find_npx(other + "::" + bin.string(), {});
  ASSERT_TRUE(npx) << npx.error();
  EXPECT_EQ(*npx, bin / "npx");
  // With no search path at all, the folders in the second argument are tried.
  EXPECT_EQ(find_npx(std::nullopt, std::vector<std::string_view>{bin.c_str()}).value(), bin / "npx");
  EXPECT_EQ(find_npx(other, {}).error(),
            "This tool needs Node/npx for the mcp-remote bridge — install Node, or use the copy-paste config below");

  auto written = connect("claude-desktop", *npx);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, home() / ".config" / "Claude" / "claude_desktop_config.json");
  const json entry = json::parse(read_file(*written))["mcpServers"]["quorvane"];
  EXPECT_EQ(entry["command"], (bin / "npx").string());
  EXPECT_EQ(entry["args"], json::array({"-y", "mcp-remote@0.15.1", "http://127.0.0.1:4320/mcp", "--allow-http"}));
  // The folder of npx comes first, so that a node installed beside it is found even when the
  // desktop client starts with a bare PATH.
  EXPECT_EQ(entry["env"], json({{"PATH", bin.string() + ":/usr/bin:/bin:/usr/sbin:/sbin"}}));

  // The tool is known but has no automatic set-up, which gives a different error from an unknown
  // name.
  EXPECT_EQ(connect("vscode").error(), "this tool has no verified one-click config — copy the snippet instead");
}

TEST_F(AiToolsTest, StatusTable) {
  const AiTool& code = *find_ai_tool("claude-code");
  EXPECT_EQ(ai_tool_status(code, home()), json_forms::ToolState::Missing);
  // The tool's folder without a settings file is enough to count as installed.
  fs::create_directories(home() / ".claude");
  EXPECT_EQ(ai_tool_status(code, home()), json_forms::ToolState::Installed);
  // The presence of the key decides, not its value: even null counts as connected.
  write_file(home() / ".claude.json", R"({"mcpServers":{"quorvane":null}})");
  EXPECT_EQ(ai_tool_status(code, home()), json_forms::ToolState::Connected);
  // The trailing comma makes the file unreadable as JSON, so the status falls back to what the
  // folder alone shows.
  write_file(home() / ".claude.json", R"({"mcpServers":{"quorvane":1},)");
  EXPECT_EQ(ai_tool_status(code, home()), json_forms::ToolState::Installed);
  fs::create_directories(home() / ".gemini");
  EXPECT_EQ(ai_tool_status(*find_ai_tool("gemini-cli"), home()), json_forms::ToolState::Installed);
  EXPECT_EQ(ai_tool_status(*find_ai_tool("cline"), home()), json_forms::ToolState::Missing);
  // Empty segments are dropped, so the doubled and trailing slashes leave no trace in the path.
  EXPECT_EQ(home_relative_path("/h", "a//b/"), fs::path("/h/a/b"));
}

TEST_F(AiToolsTest, Commands) {
  EXPECT_EQ(invoke("connect_tool", R"({"tool":"nope"})"), testing::error("unknown tool: nope"));
  // The reply is a JSON string, so the expected path goes through dump to gain its quotes and
  // escapes.
  EXPECT_EQ(invoke("connect_tool", R"({"tool":"cursor"})"),
            testing::ok(json((home() / ".cursor" / "mcp.json").string()).dump()));
  // Cursor is connected because the command just above wrote its file; the other two have nothing
  // in this home.
  EXPECT_EQ(invoke("detect_tools"), testing::ok(R"({"claudeCode":"missing","cursor":"connected","claudeDesktop":"missing"})"));
  // Before the endpoint runs the entry names the fixed port; once it listens, the port it took.
  EXPECT_EQ(json::parse(read_file(home() / ".cursor" / "mcp.json"))["mcpServers"]["quorvane"]["url"],
            "http://127.0.0.1:4320/mcp");
  // Registering the port in the application state stands for a running endpoint; connect_tool then
  // writes 40123 in place of 4320.
  app_.state().manage(std::make_shared<McpEndpointPort>(McpEndpointPort{40123}));
  ASSERT_TRUE(invoke("connect_tool", R"({"tool":"claude-code"})").ok);
  EXPECT_EQ(json::parse(read_file(home() / ".claude.json"))["mcpServers"]["quorvane"],
            json({{"type", "http"}, {"url", "http://127.0.0.1:40123/mcp"}}));
  auto listed = invoke("list_tools");
  ASSERT_TRUE(listed.ok);
  // The ordered type keeps the fields as they were sent, so the row comparison below also checks
  // their order.
  const auto rows = nlohmann::ordered_json::parse(listed.json);
  ASSERT_EQ(rows.size(), 28u);
  EXPECT_EQ(rows[1].dump(), R"({"id":"cursor","name":"Cursor","state":"connected","auto":true})");
  int automatic = 0;
  // Each true adds 1. The total of 3 fits claude-code, cursor and claude-desktop, the tools these
  // tests connect.
  for (const auto& row : rows) automatic += row["auto"].get<bool>();
  EXPECT_EQ(automatic, 3);

  home_.set("QUORVANE_DRY_RUN", "");
  // The same unknown name failed at the top of this test; here it succeeds, so the dry run answers
  // before the tool is looked up.
  EXPECT_EQ(invoke("connect_tool", R"({"tool":"nope"})"), testing::ok(R"("(demo) no changes written")"));
  ::unsetenv("QUORVANE_DRY_RUN");
}

TEST_F(AiToolsTest, ConnectInfo) {
  const fs::path exe = home_.root() / "bin" / "quorvane";
  fs::create_directories(exe.parent_path());
  const core::AppState state{shared_store_, db_path_};
  const fs::path companion = home_.root() / "companion" / "index.mjs";
  // Neither the helper program nor the companion file exists yet, so both flags start false. The
  // helper's path is still reported, worked out as quorvane-mcp beside the executable.
  auto info = connect_info_reply(exe, state, companion, 4320);
  EXPECT_EQ(info.dump(),
            nlohmann::ordered_json::parse(R"({"mcpBinPath":")" + (exe.parent_path() / "quorvane-mcp").string() +
                                          R"(","mcpBinAvailable":false,"dbPath":")" + db_path_.string() +
                                          R"(","mediaRoot":")" + media_root_.string() +
                                          R"(","httpPort":4320,"hearthsidePort":4319,"hearthsideBuilt":false})")
                .dump());
  fs::create_directories(exe.parent_path() / "quorvane-mcp");  // a folder counts
  // Creating the file is what turns hearthsideBuilt true in the next reply.
  write_file(companion, "");
  info = connect_info_reply(exe, state, companion, 4320);
  EXPECT_EQ(info["mcpBinAvailable"], true);
  EXPECT_EQ(info["hearthsideBuilt"], true);
  EXPECT_EQ(connect_info_reply(std::nullopt, state, companion, 4320)["mcpBinPath"], "");
  auto answer = invoke("connect_info");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_TRUE(answer.json.starts_with(R"({"mcpBinPath":)"));
  // The port is the one the endpoint listens on; without a running endpoint it is 0.
  EXPECT_EQ(nlohmann::json::parse(answer.json)["httpPort"], 0);
  // Unlike connect_tool, which falls back to the fixed port, this command reports 0 until a port
  // is registered.
  app_.state().manage(std::make_shared<McpEndpointPort>(McpEndpointPort{40123}));
  EXPECT_EQ(nlohmann::json::parse(invoke("connect_info").json)["httpPort"], 40123);
}

}  // namespace
}  // namespace quorvane::mcp
