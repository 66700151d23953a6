/*
 * Looks up AI tools in a fixed table, tells their state from files under the home folder, and
 * merges one server entry into a tool's JSON settings. connect_ai_tool takes a table row and an
 * npx path, builds the entry with server_entry, reads the present text through read_text and
 * read_settings_document, and hands the merged text to replace_file. The checks on the old content
 * come before the first change on disk, so a refusal leaves the file as it was. The table is the
 * only shared state and does not change once built.
 */
#include "mcp/ai_tools.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "mcp/local_server.hpp"
#include "runtime/file_replace.hpp"
#include "runtime/json_depth.hpp"
#include "runtime/os_error.hpp"
#include "runtime/strict_json.hpp"
#include "runtime/text.hpp"

namespace quorvane::mcp {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kUnexpected = "the tool's settings file contains something unexpected";
constexpr std::string_view kNoNpx =
    "This tool needs Node/npx for the mcp-remote bridge — install Node, or use the copy-paste config below";
constexpr std::string_view kNpxFallbackFolder = "/usr/local/bin";
constexpr std::string_view kNpxFallbacks[] = {"/opt/homebrew/bin", "/usr/local/bin"};
// A file the connection creates may come to hold other servers' keys; only its owner reads it.
constexpr mode_t kNewSettingsMode = 0600;

// Where each tool keeps its files on Linux: the folders macOS keeps under
// "Library/Application Support" live under ~/.config here.
const std::vector<AiTool>& catalogue() {
  using enum ConnectKind;
  // Built on the first call and kept until the program ends, so pointers from find_ai_tool and the
  // catalogue's span stay valid. A row with neither config_path nor detect_paths, such as cline,
  // has nothing to be found by and is always reported Missing.
  static const std::vector<AiTool> tools = {
      {"claude-code", "Claude Code", {".claude.json", ".claude"}, ".claude.json", "mcpServers", ClaudeCode},
      {"cursor", "Cursor", {".cursor"}, ".cursor/mcp.json", "mcpServers", Cursor},
      {"claude-desktop", "Claude desktop", {".config/Claude"}, ".config/Claude/claude_desktop_config.json",
       "mcpServers", ClaudeDesktop},
      {"vscode", "VS Code", {".config/Code"}, "", "", CopyOnly},
      {"vscode-insiders", "VS Code Insiders", {".config/Code - Insiders"}, "", "", CopyOnly},
      {"windsurf", "Windsurf", {".codeium/windsurf"}, "", "", CopyOnly},
      {"zed", "Zed", {".config/Zed", ".config/zed"}, "", "", CopyOnly},
      {"continue", "Continue", {".continue"}, "", "", CopyOnly},
      {"cline", "Cline", {}, "", "", CopyOnly},
      {"roo-code", "Roo Code", {}, "", "", CopyOnly},
      {"gemini-cli", "Gemini CLI", {".gemini"}, "", "", CopyOnly},
      {"goose", "Goose", {".config/goose"}, "", "", CopyOnly},
      {"cody", "Sourcegraph Cody", {}, "", "", CopyOnly},
      {"warp", "Warp", {".config/dev.warp.Warp-Stable"}, "", "", CopyOnly},
      {"jetbrains", "JetBrains AI Assistant", {}, "", "", CopyOnly},
      {"amazon-q", "Amazon Q", {}, "", "", CopyOnly},
      {"boltai", "BoltAI", {}, "", "", CopyOnly},
      {"librechat", "LibreChat", {}, "", "", CopyOnly},
      {"fiveire", "5ire", {}, "", "", CopyOnly},
      {"witsy", "Witsy", {}, "", "", CopyOnly},
      {"enconvo", "Enconvo", {}, "", "", CopyOnly},
      {"msty", "Msty", {}, "", "", CopyOnly},
      {"chatwise", "ChatWise", {}, "", "", CopyOnly},
      {"tome", "Tome", {}, "", "", CopyOnly},
      {"nextchat", "NextChat", {}, "", "", CopyOnly},
      {"trae", "Trae", {}, "", "", CopyOnly},
      {"theia", "Theia IDE", {}, "", "", CopyOnly},
      {"perplexity", "Perplexity", {}, "", "", CopyOnly},
  };
  return tools;
}

// Something exists at the path, links followed.
bool exists_followed(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Links are followed because npx is commonly installed as a link to a script; a folder named npx
// does not count.
bool is_regular_file_followed(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Missing is kept apart from Failed because a connection may create an absent file but must not
// overwrite one it could not read.
enum class ReadOutcome { Text, Missing, Failed };

ReadOutcome read_text(const fs::path& path, std::string& text, std::string& error) {
  // Cleared first so that a value left by an earlier call is not taken for the reason this open
  // failed; EIO stands in when the open sets none.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return ReadOutcome::Missing;
    error = os_error_text(errno != 0 ? errno : EIO);
    return ReadOutcome::Failed;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    error = os_error_text(EIO);
    return ReadOutcome::Failed;
  }
  text = std::move(buffer).str();
  return ReadOutcome::Text;
}

// Watches the numbers of a settings text: a float whose text the writer would not reproduce
// (1E5, 1.50, an integer beyond 64 bits) would change on the rewrite.
struct NumberCheck {
  using string_t = Json::string_t;
  bool changed = false;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  // Compares the writer's text with the source text: 1.5 comes back as 1.5 and passes, 1.50 comes
  // back as 1.5 and differs. Returning false ends the parse, so sax_parse then answers false too.
  bool number_float(Json::number_float_t value, const string_t& text) {
    if (Json(value).dump() != text) changed = true;
    return !changed;
  }
  bool string(string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

}  // namespace

std::span<const AiTool> ai_tool_catalogue() { return catalogue(); }

const AiTool* find_ai_tool(std::string_view key) {
  for (const auto& tool : catalogue()) {
    if (tool.key == key) return &tool;
  }
  return nullptr;
}

// Empty parts are dropped because appending an absolute path with /= would discard home:
// "/.cursor//mcp.json" gives .cursor/mcp.json under home.
fs::path home_relative_path(const fs::path& home, std::string_view relative) {
  fs::path out = home;
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    const auto part = relative.substr(0, slash);
    if (!part.empty()) out /= fs::path(std::string(part));
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return out;
}

// An absent, unreadable or malformed settings file is no error here; the answer then falls to the
// detection paths. With .cursor present but no mcp.json in it, Cursor is Installed.
json_forms::ToolState ai_tool_status(const AiTool& tool, const fs::path& home) {
  if (!tool.config_path.empty()) {
    std::string text, error;
    if (read_text(home_relative_path(home, tool.config_path), text, error) == ReadOutcome::Text) {
      const auto settings = parse_json(text);
      if (settings && settings->is_object()) {
        auto servers = settings->find(tool.servers_key);
        if (servers != settings->end() && servers->is_object() && servers->contains("quorvane")) {
          return json_forms::ToolState::Connected;
        }
      }
    }
  }
  for (auto relative : tool.detect_paths) {
    if (exists_followed(home_relative_path(home, relative))) return json_forms::ToolState::Installed;
  }
  return json_forms::ToolState::Missing;
}

Result<fs::path> find_npx(const std::optional<std::string>& path_env, std::span<const std::string_view> fallback_folders) {
  if (path_env) {
    std::string_view folders = *path_env;
    for (;;) {
      const auto colon = folders.find(':');
      // With no colon left, npos makes substr take the whole rest, and the loop ends after that
      // entry. "/a::/b" tries /a/npx, skips the empty entry, then tries /b/npx.
      const auto folder = folders.substr(0, colon);
      // An empty entry would mean the current folder, which says nothing about an installed Node.
      if (!folder.empty() && is_regular_file_followed(fs::path(std::string(folder)) / "npx")) {
        return fs::path(std::string(folder)) / "npx";
      }
      if (colon == std::string_view::npos) break;
      folders.remove_prefix(colon + 1);
    }
  }
  for (auto folder : fallback_folders) {
    const fs::path candidate = fs::path(std::string(folder)) / "npx";
    if (is_regular_file_followed(candidate)) return candidate;
  }
  return fail(std::string(kNoNpx));
}

Result<fs::path> find_npx() {
  const char* path = std::getenv("PATH");
  std::optional<std::string> path_env;
  // A PATH that is not UTF-8 counts as unset: an npx path found in it would go into the JSON
  // settings, and nlohmann's dump throws on invalid UTF-8.
  if (path != nullptr && is_valid_utf8(path)) path_env = path;
  return find_npx(path_env, kNpxFallbacks);
}

Json server_entry(ConnectKind kind, const fs::path& npx, const std::string& url) {
  switch (kind) {
    case ConnectKind::ClaudeCode:
      return Json{{"type", "http"}, {"url", url}};
    case ConnectKind::Cursor:
      return Json{{"url", url}};
    case ConnectKind::ClaudeDesktop: {
      // npx is a script run by node, so the entry's PATH begins with the folder npx was found in:
      // /opt/homebrew/bin/npx gives "/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin". A bare
      // "npx" has no parent folder and gets /usr/local/bin.
      std::string folder = npx.parent_path().string();
      if (folder.empty() || !is_valid_utf8(folder)) folder = kNpxFallbackFolder;
      return Json{{"command", npx.string()},
                  {"args", Json::array({"-y", kMcpBridgePackage, url, "--allow-http"})},
                  {"env", Json{{"PATH", fmt::format("{}:/usr/bin:/bin:/usr/sbin:/sbin", folder)}}}};
    }
    case ConnectKind::CopyOnly:
      break;
  }
  return nullptr;
}

Result<Json> read_settings_document(std::string_view text) {
  // A missing file reaches this as empty text, so a first connection starts from an empty object.
  if (trim_ascii(text).empty()) return Json::object();
  NumberCheck numbers;
  // Two passes are needed: the first sees each float's source text, which a finished document no
  // longer holds, and the second builds the document and refuses repeated keys.
  const bool parsed = Json::sax_parse(text, &numbers);
  auto document = parse_strict(text);
  if (!parsed || numbers.changed || !document || !document->is_object()) return fail(std::string(kUnexpected));
  return std::move(*document);
}

Result<fs::path> connect_ai_tool(const AiTool& tool, const fs::path& home, const fs::path& npx,
                                 const std::string& url) {
  if (tool.kind == ConnectKind::CopyOnly) {
    return fail("this tool has no verified one-click config — copy the snippet instead");
  }
  const Json entry = server_entry(tool.kind, npx, url);
  const fs::path settings_path = home_relative_path(home, tool.config_path);
  std::string text, error;
  const ReadOutcome read = read_text(settings_path, text, error);
  if (read == ReadOutcome::Failed) return fail(fmt::format("could not read the tool's settings file: {}", error));
  if (read == ReadOutcome::Text && !is_valid_utf8(text)) {
    return fail("could not read the tool's settings file: stream did not contain valid UTF-8");
  }
  auto settings = read_settings_document(text);
  if (!settings) return fail(settings.error());
  const std::string servers_key(tool.servers_key);
  // Only an absent member is created; one holding something other than an object is refused below,
  // since replacing it would lose the tool's data.
  if (!settings->contains(servers_key)) (*settings)[servers_key] = Json::object();
  auto& servers = (*settings)[servers_key];
  if (!servers.is_object()) return fail(std::string(kUnexpected));
  // An earlier entry is replaced whole, so connecting again brings in a new url or npx path; the
  // other servers in the object stay.
  servers["quorvane"] = entry;

  // A settings file that is a link stays one: the file it points to is replaced.
  std::error_code ec;
  const fs::path target = fs::is_symlink(settings_path, ec) ? fs::weakly_canonical(settings_path, ec) : settings_path;
  // Makes the tool's folder when it is absent. The call sets ec anew, so an error left by the link
  // check on a missing file is not taken for a failure here.
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(fmt::format("could not read the tool's settings file: {}", os_error_text(ec.value())));
  struct stat info {};
  // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644.
  const mode_t mode = ::stat(target.c_str(), &info) == 0 ? (info.st_mode & 07777) : kNewSettingsMode;
  // The false keeps non-ASCII characters as they stand instead of turning them into escapes.
  const std::string rewritten = settings->dump(2, ' ', false) + "\n";
  if (auto written = replace_file(target, rewritten, mode); !written) {
    return fail(fmt::format("could not read the tool's settings file: {}", written.error()));
  }
  return settings_path;
}

}  // namespace quorvane::mcp
