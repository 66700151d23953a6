#pragma once
// The browser extension's side of the local endpoint, as a test plays it: the session token read
// from /ext/state with the extension's Origin, then one batch of the events a page's DevTools
// give, some of them carrying credentials; and the DevTools log read back line by line. Comes
// before Xlib's headers, whose macros (Success, ...) httplib names.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "mcp/endpoint_port.hpp"
#include "runtime/result.hpp"
#include "shell/shell.hpp"
#include "support/time_scale.hpp"

namespace quorvane::testing {

using Json = nlohmann::json;

// What the DevTools case saw of the local endpoint, as the browser extension sees it.
struct DevtoolsWatch {
  Json state;               // /ext/state while the window records
  Json reply;               // the batch's answer: status and body
  std::vector<Json> posted;
};

// A real extension's id: 32 letters a to p.
constexpr const char* kExtensionOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";

// Credentials that the page's traffic carries and that no log may keep.
constexpr std::array<const char*, 4> kSecrets = {"qv-secret-bearer-7Hd93k", "qv-secret-url-Q2mz81", "qv-secret-cookie-x1",
                                                 "qv-secret-console-Zp4"};

// What a page's DevTools give the extension, each with a mark of its own: a console line, a
// request carrying credentials in a header, in its URL and in a cookie, a console error quoting a
// header, an uncaught error.
inline std::vector<Json> devtools_events(std::uint64_t wall_ms) {
  return {
      {{"kind", "console"}, {"level", "log"}, {"text", "page ready"}, {"mark", "qv-event-1"}, {"wallMs", wall_ms}},
      {{"kind", "network"},
       {"method", "GET"},
       {"url", std::string("https://api.example.test/items?page=2&access_token=") + kSecrets[1]},
       {"status", 200},
       {"requestHeaders", {{"Authorization", std::string("Bearer ") + kSecrets[0]}, {"Accept", "application/json"}}},
       {"responseHeaders", {{"Content-Type", "application/json"}, {"Set-Cookie", std::string("sid=") + kSecrets[2] + "; Path=/"}}},
       {"mark", "qv-event-2"},
       {"wallMs", wall_ms + 5}},
      {{"kind", "console"},
       {"level", "error"},
       {"text", std::string("retrying with Authorization: Bearer ") + kSecrets[3]},
       {"mark", "qv-event-3"},
       {"wallMs", wall_ms + 10}},
      {{"kind", "error"}, {"message", "Uncaught TypeError: items is undefined"}, {"mark", "qv-event-4"}, {"wallMs", wall_ms + 15}},
  };
}

// Reads the session token from /ext/state and posts the events, as the extension does.
inline Status post_as_extension(shell::Shell& app, DevtoolsWatch& watch) {
  const auto endpoint = app.state().get<mcp::McpEndpointPort>();
  if (!endpoint || endpoint->port == 0) return fail("the local endpoint does not run");
  httplib::Client client("127.0.0.1", endpoint->port);
  client.set_connection_timeout(scaled(std::chrono::seconds(10)));
  client.set_read_timeout(scaled(std::chrono::seconds(30)));
  client.set_default_headers({{"Origin", kExtensionOrigin}});
  auto state = client.Get("/ext/state");
  if (!state) return fail("/ext/state: " + httplib::to_string(state.error()));
  watch.state = Json::parse(state->body, nullptr, false);
  const Json devtools = watch.state.is_object() ? watch.state.value("devtools", Json()) : Json();
  if (state->status != 200 || !devtools.is_object() || !devtools.value("sessionToken", Json()).is_string()) {
    return fail("/ext/state names no DevTools session while the browser window records: " + std::to_string(state->status) +
                " " + state->body);
  }
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  watch.posted = devtools_events(std::uint64_t(now.count()));
  const Json batch{{"sessionToken", devtools["sessionToken"]}, {"events", watch.posted}};
  auto posted = client.Post("/devtools/events", batch.dump(), "application/json");
  if (!posted) return fail("/devtools/events: " + httplib::to_string(posted.error()));
  watch.reply = Json{{"status", posted->status}, {"body", Json::parse(posted->body, nullptr, false)}};
  return {};
}

// The DevTools log's lines, in order.
inline std::vector<Json> log_lines(const std::filesystem::path& file, std::string& raw) {
  std::ifstream in(file, std::ios::binary);
  std::vector<Json> lines;
  for (std::string line; std::getline(in, line);) {
    raw += line + "\n";
    lines.push_back(Json::parse(line, nullptr, false));
  }
  return lines;
}

}  // namespace quorvane::testing
