#pragma once
// Credentials never reach a DevTools log: the log travels with a shared recording, and the
// extension's own redaction is not something the app can check. Applied to each event before it
// is written:
// - a member named like a credential header (authorization, cookie, set-cookie,
//   proxy-authorization, x-api-key; ASCII case ignored), or a {"name": <such a header>, "value":
//   ...} pair, gets the value "[redacted]";
// - in a URL (a string with "://" or starting with "/"), the values of token-like query or
//   fragment parameters (access_token, api_key, password, signature, ...) become "[redacted]",
//   as does a {"name": <such a parameter>, "value": ...} pair.
// Everything else is kept byte for byte.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvane::devtools {

inline constexpr std::string_view kRedacted = "[redacted]";

bool is_credential_header(std::string_view name);
bool is_token_like_parameter(std::string_view name);
// The URL with the values of token-like parameters replaced; unchanged when it has none.
std::string redact_url(std::string_view url);
// Redacts in place at any depth; returns how many values were replaced.
std::size_t redact_credentials(nlohmann::json& value);

}  // namespace quorvane::devtools
