#include "devtools/extension_routes.hpp"

#include <charconv>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings.hpp"
#include "core/utf8_text.hpp"
#include "devtools/capture_signal.hpp"
#include "devtools/session_log.hpp"
#include "finish/devtools_session.hpp"
#include "recording/recording_session.hpp"
#include "runtime/json_depth.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"

namespace quorvane::devtools {

namespace {

using logging::Area;
using Json = nlohmann::json;
using mcp::error_reply;
using mcp::JsonReply;

std::string_view query_of(std::string_view target) {
  const auto mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
}

// The first six characters of a presented token, enough to tell which extension sent it: the
// rest stays out of the log, since it may be the live token mistyped. Control characters are
// shown as "?" so a token cannot forge log lines.
std::string token_prefix(std::string_view token) {
  std::string out;
  std::size_t at = 0;
  for (int taken = 0; taken < 6 && at < token.size(); ++taken) {
    const std::size_t length = core::utf8_char_length(token, at);
    const auto byte = static_cast<unsigned char>(token[at]);
    if (length == 1 && (byte < 0x20 || byte == 0x7f)) {
      out += '?';
    } else {
      out.append(token.substr(at, length));
    }
    at += length;
  }
  return out;
}

// The batch's events with their times, or the first validation message.
Result<std::vector<TimedEvent>> validated_events(Json& batch, std::string& token) {
  if (!batch.is_object()) return fail("missing or invalid sessionToken");
  auto token_member = batch.find("sessionToken");
  if (token_member == batch.end() || !token_member->is_string()) return fail("missing or invalid sessionToken");
  token = token_member->get<std::string>();
  auto events = batch.find("events");
  if (events == batch.end() || !events->is_array()) return fail("missing or invalid events (must be an array)");
  std::vector<TimedEvent> out;
  out.reserve(events->size());
  for (std::size_t i = 0; i < events->size(); ++i) {
    auto& event = (*events)[i];
    if (!event.is_object()) return fail("events[" + std::to_string(i) + "] must be an object");
    auto wall = event.find("wallMs");
    // Only a plain non-negative integer: no fraction, no sign, within 64 bits.
    if (wall == event.end() || !wall->is_number_unsigned()) {
      return fail("events[" + std::to_string(i) + "] missing numeric wallMs");
    }
    const auto wall_ms = wall->get<std::uint64_t>();
    out.push_back({std::move(event), wall_ms});
  }
  return out;
}

}  // namespace

bool extension_present(const ExtensionPresence& presence) {
  const std::uint64_t now_ms = wall_ms(presence.clock);
  const std::uint64_t last = presence.last_poll_ms.load();
  if (last == 0) return false;
  return (now_ms > last ? now_ms - last : 0) <= kPresenceWindowMs;
}

bool extension_connected(core::Store& store, const ExtensionPresence& presence) {
  auto stored = core::get_meta(store, kConnectedKey);
  if (stored && *stored && !trim_ascii(**stored).empty()) return true;
  return extension_present(presence);
}

std::optional<std::uint64_t> generation_query(std::string_view target) {
  std::string_view rest = query_of(target);
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (piece.size() >= 4 && piece.starts_with("gen=")) {
      std::string_view digits = piece.substr(4);
      if (digits.starts_with('+')) digits.remove_prefix(1);
      if (digits.empty()) return std::nullopt;
      std::uint64_t value = 0;
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
      return value;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

JsonReply handle_ext_state(const RouteContext& context, const mcp::LocalRequest& request) {
  if (request.method != "GET") return error_reply(405, "GET only");
  // Only the extension counts as the extension: a GET without Origin is also what any web page
  // sends with <img src=...>, so it is answered but never taken for the extension's poll.
  if (const auto origin = request.header("origin"); origin && mcp::is_extension_origin(*origin)) {
    context.presence->last_poll_ms = wall_ms(context.clock);
    if (!context.presence->connected.exchange(true)) {
      (void)core::set_meta(*context.store, kConnectedKey, "1");  // the reply does not depend on it
    }
  }
  auto& signal = capture_signal();
  if (const auto seen = generation_query(request.target); seen && *seen == signal.generation()) {
    (void)signal.wait_change(*seen, context.clock, kLongPollLimit);
  }
  const std::uint64_t generation = signal.generation();
  auto session = context.recording ? context.recording() : nullptr;
  Json reply = session ? session->extension_state()
                       : Json{{"devtools", nullptr}, {"elapsedMs", nullptr}, {"paused", false},
                              {"recording", false}, {"target", nullptr}};
  reply["gen"] = generation;
  return {200, std::move(reply)};
}

JsonReply handle_devtools_events(const RouteContext& context, const mcp::LocalRequest& request) {
  if (request.method != "POST") return error_reply(405, "POST only");
  auto body = request.read_body ? request.read_body() : std::expected<std::string, mcp::BodyError>(std::string());
  if (!body) {
    return error_reply(400, body.error() == mcp::BodyError::TooLarge ? "body too large" : "unreadable body");
  }
  if (body->size() > kBatchCapBytes) return error_reply(400, "body too large");
  auto parsed = parse_json(*body);
  if (!parsed) return error_reply(400, "invalid JSON: " + parsed.error());
  Json batch = std::move(*parsed);
  std::string token;
  auto events = validated_events(batch, token);
  if (!events) {
    logging::log(Area::App, "devtools ingest: malformed batch rejected ({})", events.error());
    return error_reply(400, events.error());
  }
  const std::size_t count = events->size();
  std::optional<BatchCounts> counts;
  if (auto session = context.recording ? context.recording() : nullptr) {
    counts = session->ingest_live_devtools(token, *events);
  }
  if (!counts) {
    auto slot = finish::lock_devtools_session();
    if (slot.session && slot.session->log.token == token && context.clock.now() < slot.session->deadline) {
      counts = ingest_devtools_batch(slot.session->log, std::move(*events));
    }
  }
  if (!counts) {
    logging::log(Area::App, "devtools ingest: REFUSED batch of {} — no live session or token mismatch (token {}…)",
                 count, token_prefix(token));
    return error_reply(403, "forbidden");
  }
  logging::log(Area::App, "devtools ingest: batch of {} -> accepted={} dropped={}", count, counts->accepted,
               counts->dropped);
  return {200, Json{{"accepted", counts->accepted}, {"dropped", counts->dropped}}};
}

mcp::Routes extension_routes(std::shared_ptr<RouteContext> context) {
  mcp::Routes routes;
  routes.emplace("/ext/state", mcp::Route([context](const mcp::LocalRequest& request) {
                   return handle_ext_state(*context, request);
                 }, mcp::Origins::BrowserExtension));
  routes.emplace("/devtools/events", mcp::Route([context](const mcp::LocalRequest& request) {
                   return handle_devtools_events(*context, request);
                 }, mcp::Origins::BrowserExtension));
  return routes;
}

}  // namespace quorvane::devtools
