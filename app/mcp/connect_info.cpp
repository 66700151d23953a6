/*
 * Gathers paths, ports and existence checks into one JSON reply. The caller passes in the
 * executable, the companion entry and the agent port, while the companion's own port is read
 * through port_from_env on each call.
 */
#include "mcp/connect_info.hpp"

#include <sys/stat.h>

#include "mcp/local_server.hpp"
#include "runtime/env_port.hpp"

namespace quorvane::mcp {

namespace {

namespace fs = std::filesystem;

bool exists_followed(const fs::path& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

// Display text of a path: bytes that are not UTF-8 become U+FFFD when the reply is written.
std::string display(const fs::path& path) { return path.string(); }

}  // namespace

fs::path companion_entry_path() { return fs::path(QUORVANE_COMPANION_DIR) / ".output" / "server" / "index.mjs"; }

std::optional<fs::path> running_executable() {
  std::error_code ec;
  // Linux appends " (deleted)" to this link's text once the program file has been removed; the
  // folder part, which the reply uses, is unaffected.
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

std::uint16_t companion_port() { return port_from_env("QUORVANE_COMPANION_PORT", kCompanionPort); }

nlohmann::ordered_json connect_info_reply(const std::optional<fs::path>& executable, const core::AppState& state,
                                          const fs::path& companion_entry, std::uint16_t http_port) {
  fs::path mcp_bin;
  // /opt/q/quorvane gives /opt/q/quorvane-mcp. An unknown executable leaves the path empty, which
  // is reported as not available.
  if (executable) mcp_bin = executable->has_parent_path() ? executable->parent_path() / "quorvane-mcp" : "quorvane-mcp";
  nlohmann::ordered_json out;
  out["mcpBinPath"] = display(mcp_bin);
  out["mcpBinAvailable"] = exists_followed(mcp_bin);
  out["dbPath"] = display(state.db_path);
  // Needs state.store to be set.
  out["mediaRoot"] = display(state.store->media_root());
  out["httpPort"] = http_port;
  out["hearthsidePort"] = companion_port();
  out["hearthsideBuilt"] = exists_followed(companion_entry);
  return out;
}

}  // namespace quorvane::mcp
