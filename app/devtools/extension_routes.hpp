#pragma once
// The two routes the browser extension speaks on the local endpoint:
// - GET /ext/state: whether a recording runs and, for a recording with DevTools capture, the
//   session token to post with. "?gen=N" with the generation last seen waits (at most 20 s) for
//   the next change of the recording's state.
// - POST /devtools/events: {"sessionToken", "events": [...]}, at most 2 MiB, written into the
//   live recording's log, or into the just-stopped one's during its 3 s grace period; any other
//   token gets 403.
// Only a browser extension (Origin chrome-extension://...) or a local program (no Origin) is
// served: a web page can neither read the token nor post events (see mcp/local_server.hpp).
// Only a poll with the extension's Origin marks the extension present and connected: a GET
// without Origin may be a web page's image request.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/store.hpp"
#include "mcp/local_server.hpp"
#include "runtime/clock.hpp"

namespace quorvane::recording {
class RecordingSession;
}

namespace quorvane::devtools {

inline constexpr std::size_t kBatchCapBytes = 2'097'152;  // 2 MiB
inline constexpr auto kLongPollLimit = std::chrono::seconds(20);
inline constexpr std::uint64_t kPresenceWindowMs = 45'000;
inline constexpr std::string_view kConnectedKey = "devtools_extension_connected";

// What the process knows of the extension: its last poll (wall ms on `clock`, 0 before the
// first) and whether it polled at all since launch.
struct ExtensionPresence {
  explicit ExtensionPresence(const Clock& c) : clock(c) {}
  const Clock& clock;
  std::atomic<std::uint64_t> last_poll_ms{0};
  std::atomic<bool> connected{false};
};

// Polled within the last 45 s.
bool extension_present(const ExtensionPresence& presence);
// The stored flag is set (not blank), else present.
bool extension_connected(core::Store& store, const ExtensionPresence& presence);

struct RouteContext {
  std::shared_ptr<core::Store> store;
  Clock& clock;
  std::shared_ptr<ExtensionPresence> presence;
  // The recording control, when it runs.
  std::function<std::shared_ptr<recording::RecordingSession>()> recording;
};

// The generation of the first "gen=" piece of the query: decimal digits (one leading "+"
// allowed) that fit 64 bits; none otherwise.
std::optional<std::uint64_t> generation_query(std::string_view target);

mcp::JsonReply handle_ext_state(const RouteContext& context, const mcp::LocalRequest& request);
mcp::JsonReply handle_devtools_events(const RouteContext& context, const mcp::LocalRequest& request);

// "/ext/state" and "/devtools/events", for browser extensions.
mcp::Routes extension_routes(std::shared_ptr<RouteContext> context);

}  // namespace quorvane::devtools
