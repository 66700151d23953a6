#pragma once
// Credentials never reach a DevTools log: the log travels with a shared recording, and the
// extension's own redaction is not something the app can check. Applied to each event before it
// is written; a replaced value becomes "[redacted]":
// - a member named like a credential header (authorization, cookie, set-cookie,
//   proxy-authorization, x-api-key; ASCII case ignored) at any depth;
// - a header whose name says it carries one (token, auth, csrf/xsrf, api-key, session, cookie,
//   secret, password) in every form an event carries headers: the members of an object named
//   "...headers", {"name": ..., "value": ...} pairs, and the "Name: value" lines of a raw
//   "...HeadersText" string;
// - in a URL (a string with "://" or starting with "/", or a word of a raw request line), the
//   values of token-like query or fragment parameters (access_token, api_key, code, password,
//   signature, ...), as does a {"name": <such a parameter>, "value": ...} pair;
// - in any text (console messages included), the credentials after "Bearer" and "Basic".
// Everything else is kept byte for byte.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvane::devtools {

inline constexpr std::string_view kRedacted = "[redacted]";

// The exact credential header names, matched wherever they appear as a member name.
bool is_credential_header(std::string_view name);
// A header name that says it carries a credential (contains token, auth, csrf, ...).
bool names_a_credential(std::string_view header_name);
bool is_token_like_parameter(std::string_view name);
// The URL with the values of token-like parameters replaced; unchanged when it has none.
std::string redact_url(std::string_view url);
// Raw header lines ("Name: value", CRLF or LF) with credential values replaced; the request or
// status line keeps its words, with its URL redacted.
std::string redact_header_text(std::string_view text);
// The text with what follows "Bearer" or "Basic" replaced where it looks like a credential;
// none when there is nothing to replace.
std::optional<std::string> redact_auth_schemes(std::string_view text);
// Redacts in place at any depth; returns how many values were replaced.
std::size_t redact_credentials(nlohmann::json& value);

}  // namespace quorvane::devtools
