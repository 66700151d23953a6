#pragma once
// Credentials never reach a DevTools log: the log travels with a shared recording, and the
// extension's own redaction is not something the app can check. One rule runs over the whole
// event before it is written, the same wherever a value sits; a replaced value becomes
// "[redacted]":
// - a member whose name says it carries a credential (authorization, cookie, set-cookie,
//   proxy-authorization, x-api-key, and any name containing token, auth, csrf/xsrf, api-key,
//   session, cookie, secret, password; ASCII case ignored) loses its whole value, at any depth;
//   inside a request body, the OAuth and form parameter names (code, access_token, ...) count too;
// - a {"name": ..., "value": ...} pair whose name is such a name or a token-like parameter, and
//   a cookie object ({"name", "value"} with a domain, path, expiry or flags), loses its value;
// - every string, object names included, goes through the text rule:
//   - a whole string that is JSON is read as a request body, redacted, and written back;
//   - a line "Name: value" whose name is a credential name loses its value (raw header text,
//     console lines alike);
//   - every "name=value" after "?", "&" or "#" (also percent-encoded, as in a nested redirect
//     URL), and at the start of a form body, loses its value when the name is token-like
//     (access_token, code, code_verifier, password, signature, ...); in running text, where the
//     name stands after a space or a separator, when it is a credential name;
//   - a quoted "name": value whose name is a credential name loses its value;
//   - the password of a URL's user info is replaced;
//   - what follows "Bearer" or "Basic" is replaced where it looks like a credential, padded or
//     not.
// Everything else is kept byte for byte.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "devtools/text_splice.hpp"

namespace quorvane::devtools {

// The exact credential header names.
bool is_credential_header(std::string_view name);
// A name that says it carries a credential (contains token, auth, csrf, ...).
bool names_a_credential(std::string_view name);
// A URL or form parameter whose value is a credential (access_token, code, password, ...).
bool is_token_like_parameter(std::string_view name);
// The text rule above, for one string.
std::string redact_text(std::string_view text);
// Redacts in place at any depth; returns how many values were replaced.
std::size_t redact_credentials(nlohmann::json& value);

}  // namespace quorvane::devtools
