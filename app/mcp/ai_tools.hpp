#pragma once
// The AI tools this app knows, whether each is installed or already connected, and the one-click
// connection that writes the endpoint's entry ("quorvane" under the tool's servers member) into
// the tool's own JSON settings file under the home folder.
//
// The settings file belongs to the other tool, so the rewrite never loses anything: the new text
// goes to a temporary file beside it, is flushed, and replaces the original in one rename, keeping
// its mode (new files are made 0600); a file whose numbers the writer would not reproduce as they
// stand, or with a key given twice, is refused untouched. Object members come out sorted and the
// text two-space indented, as the connection always writes it.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/json_forms/status_forms.hpp"
#include "runtime/result.hpp"

namespace quorvane::mcp {

enum class ConnectKind { ClaudeCode, Cursor, ClaudeDesktop, CopyOnly };

struct AiTool {
  std::string_view key;
  std::string_view name;
  std::vector<std::string_view> detect_paths;  // relative to the home folder
  std::string_view config_path;                // empty: no one-click connection
  std::string_view servers_key;
  ConnectKind kind = ConnectKind::CopyOnly;
};

// The 28 known tools, in the order list_tools answers them.
std::span<const AiTool> ai_tool_catalogue();
const AiTool* find_ai_tool(std::string_view key);

// The bridge package the desktop client's entry starts through npx, pinned so that a later
// release is never fetched and run unseen.
inline constexpr std::string_view kMcpBridgePackage = "mcp-remote@0.15.1";

// The home folder joined with each non-empty "/"-separated part of `relative`.
std::filesystem::path home_relative_path(const std::filesystem::path& home, std::string_view relative);

// Connected when the settings file holds an object whose servers member is an object with a
// "quorvane" member (any value); else installed when a detection path exists; else missing.
json_forms::ToolState ai_tool_status(const AiTool& tool, const std::filesystem::path& home);

// The first regular file "npx" in the folders of `path_env` (split on ':'), else in the fallback
// folders; else the "needs Node/npx" refusal.
Result<std::filesystem::path> find_npx(const std::optional<std::string>& path_env,
                                       std::span<const std::string_view> fallback_folders);
Result<std::filesystem::path> find_npx();

// The entry for a one-click tool that reaches the endpoint at `url` (CopyOnly has none).
nlohmann::json server_entry(ConnectKind kind, const std::filesystem::path& npx, const std::string& url);

// Writes the entry for the endpoint at `url` into the tool's settings file; answers the file's path.
Result<std::filesystem::path> connect_ai_tool(const AiTool& tool, const std::filesystem::path& home,
                                              const std::filesystem::path& npx, const std::string& url);

// The settings text read back for a rewrite: {} for an empty or blank file; the refusal text for
// JSON that is not an object, repeats a key, or holds a number the writer would change.
Result<nlohmann::json> read_settings_document(std::string_view text);

}  // namespace quorvane::mcp
