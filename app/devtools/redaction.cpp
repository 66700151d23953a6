#include "devtools/redaction.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace quorvane::devtools {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The characters of an HTTP auth credential (RFC 9110's token68, "=" padding included).
bool token68(char c) { return alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '='; }

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && lower(text.substr(text.size() - suffix.size())) == suffix;
}

bool looks_like_url(std::string_view text) {
  return text.find("://") != std::string_view::npos || text.starts_with('/');
}

// "a=1&token=x" with the values of token-like names replaced.
std::string redact_parameters(std::string_view parameters) {
  std::string out;
  std::size_t start = 0;
  while (start <= parameters.size()) {
    const auto end = std::min(parameters.find('&', start), parameters.size());
    const std::string_view piece = parameters.substr(start, end - start);
    const auto equals = piece.find('=');
    if (equals != std::string_view::npos && is_token_like_parameter(piece.substr(0, equals))) {
      out.append(piece.substr(0, equals + 1));
      out.append(kRedacted);
    } else {
      out.append(piece);
    }
    if (end == parameters.size()) break;
    out.push_back('&');
    start = end + 1;
  }
  return out;
}

bool redact_value(nlohmann::json& value) {
  if (value.is_string() && value.get_ref<const std::string&>() == kRedacted) return false;
  value = kRedacted;
  return true;
}

// Whether what follows a scheme word is a credential: Bearer takes any token with a digit or
// a sign in it, or of 8 characters and more; Basic takes padded base64 of 8 and more that is
// not a plain lower-case word ("Basic settings" stays).
bool scheme_credential(std::string_view scheme, std::string_view value) {
  const bool mixed = std::ranges::any_of(value, [](char c) { return !(c >= 'a' && c <= 'z'); });
  if (scheme == "bearer") return value.size() >= 8 || mixed;
  const bool base64 = std::ranges::all_of(value, [](char c) { return alnum(c) || c == '+' || c == '/' || c == '='; });
  return base64 && value.size() >= 8 && value.size() % 4 == 0 && mixed;
}

// The words of a line with those that look like URLs redacted.
std::string redact_words(std::string_view line) {
  std::string out;
  std::size_t start = 0;
  while (start <= line.size()) {
    const auto end = std::min(line.find(' ', start), line.size());
    const std::string_view word = line.substr(start, end - start);
    out += looks_like_url(word) ? redact_url(word) : std::string(word);
    if (end == line.size()) break;
    out.push_back(' ');
    start = end + 1;
  }
  return out;
}

// A raw header line: "Name: value" with a credential's value replaced, else its URLs redacted.
std::string redact_header_line(std::string_view line) {
  const auto colon = line.find(':');
  const std::string_view name = colon == std::string_view::npos ? std::string_view{} : line.substr(0, colon);
  const bool header = !name.empty() && std::ranges::all_of(name, [](char c) { return c > ' ' && c < 0x7f; });
  if (!header) return redact_words(line);
  if (!is_credential_header(name) && !names_a_credential(name)) return std::string(line);
  std::size_t value = colon + 1;
  while (value < line.size() && line[value] == ' ') ++value;
  return std::string(line.substr(0, value)) + std::string(kRedacted);
}

// The members of a header map: every credential-bearing name loses its value.
std::size_t redact_header_map(nlohmann::json& headers) {
  std::size_t replaced = 0;
  for (auto member = headers.begin(); member != headers.end(); ++member) {
    if ((is_credential_header(member.key()) || names_a_credential(member.key())) && !member->is_null()) {
      replaced += redact_value(*member) ? 1 : 0;
    } else {
      replaced += redact_credentials(*member);
    }
  }
  return replaced;
}

}  // namespace

bool is_credential_header(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kHeaders = {"authorization", "cookie", "set-cookie",
                                                               "proxy-authorization", "x-api-key"};
  const std::string lowered = lower(name);
  for (auto header : kHeaders) {
    if (lowered == header) return true;
  }
  return false;
}

bool names_a_credential(std::string_view header_name) {
  static constexpr std::array<std::string_view, 11> kParts = {
      "token", "auth", "csrf", "xsrf", "api-key", "api_key", "apikey", "session", "cookie", "secret", "password"};
  const std::string lowered = lower(header_name);
  // HTTP/2's ":authority" is the host, not a credential.
  if (lowered == "authority" || lowered == ":authority") return false;
  for (auto part : kParts) {
    if (lowered.find(part) != std::string::npos) return true;
  }
  return false;
}

bool is_token_like_parameter(std::string_view name) {
  // "code": the one-time code of an OAuth redirect, as good as a token until it is exchanged.
  static constexpr std::array<std::string_view, 14> kExact = {
      "key",     "auth",      "sig",        "signature", "password",         "passwd",        "pwd",
      "session", "sessionid", "session_id", "jwt",       "x-amz-credential", "code_verifier", "code"};
  static constexpr std::array<std::string_view, 5> kContained = {"token", "secret", "password", "apikey", "api_key"};
  const std::string lowered = lower(name);
  for (auto exact : kExact) {
    if (lowered == exact) return true;
  }
  for (auto part : kContained) {
    if (lowered.find(part) != std::string::npos) return true;
  }
  return lowered.ends_with("-signature") || lowered.ends_with("_signature");
}

std::string redact_url(std::string_view url) {
  const auto query = url.find('?');
  const auto fragment = url.find('#');
  std::string out;
  if (query != std::string_view::npos && (fragment == std::string_view::npos || query < fragment)) {
    const auto query_end = fragment == std::string_view::npos ? url.size() : fragment;
    out.append(url.substr(0, query + 1));
    out.append(redact_parameters(url.substr(query + 1, query_end - query - 1)));
  } else {
    out.append(url.substr(0, fragment == std::string_view::npos ? url.size() : fragment));
  }
  // OAuth's implicit flow hands tokens over in the fragment.
  if (fragment != std::string_view::npos) {
    out.push_back('#');
    out.append(redact_parameters(url.substr(fragment + 1)));
  }
  return out;
}

std::string redact_header_text(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    const bool cr = line.ends_with('\r');
    if (cr) line.remove_suffix(1);
    out += redact_header_line(line);
    if (cr) out.push_back('\r');
    if (end == text.size()) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

std::optional<std::string> redact_auth_schemes(std::string_view text) {
  std::string out;
  bool changed = false;
  std::size_t copied = 0;
  for (std::size_t at = 0; at + 6 <= text.size(); ++at) {
    if ((text[at] | 0x20) != 'b' || (at > 0 && alnum(text[at - 1]))) continue;
    std::string scheme;
    for (std::string_view word : {std::string_view("bearer"), std::string_view("basic")}) {
      if (at + word.size() <= text.size() && lower(text.substr(at, word.size())) == word) scheme = word;
    }
    if (scheme.empty()) continue;
    std::size_t value = at + scheme.size();
    if (value >= text.size() || (text[value] != ' ' && text[value] != '\t')) continue;
    while (value < text.size() && (text[value] == ' ' || text[value] == '\t')) ++value;
    std::size_t end = value;
    while (end < text.size() && token68(text[end])) ++end;
    if (end == value || !scheme_credential(scheme, text.substr(value, end - value))) continue;
    out.append(text.substr(copied, value - copied));
    out.append(kRedacted);
    copied = end;
    at = end - 1;
    changed = true;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

std::size_t redact_credentials(nlohmann::json& value) {
  std::size_t replaced = 0;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::string redacted = text;
    if (looks_like_url(text) && (text.find('?') != std::string::npos || text.find('#') != std::string::npos)) {
      redacted = redact_url(text);
    }
    if (auto schemes = redact_auth_schemes(redacted)) redacted = std::move(*schemes);
    if (redacted != text) {
      value = std::move(redacted);
      ++replaced;
    }
    return replaced;
  }
  if (value.is_array()) {
    for (auto& element : value) replaced += redact_credentials(element);
    return replaced;
  }
  if (!value.is_object()) return replaced;
  // {"name": "Cookie", "value": "..."}: the header and query lists of HAR-style events.
  auto name = value.find("name");
  auto pair_value = value.find("value");
  if (name != value.end() && name->is_string() && pair_value != value.end()) {
    const auto& text = name->get_ref<const std::string&>();
    if (is_credential_header(text) || names_a_credential(text) || is_token_like_parameter(text)) {
      replaced += redact_value(*pair_value) ? 1 : 0;
    }
  }
  for (auto member = value.begin(); member != value.end(); ++member) {
    const std::string& key = member.key();
    if (is_credential_header(key)) {
      if (!member->is_null()) replaced += redact_value(*member) ? 1 : 0;
    } else if (ends_with_ci(key, "headers") && member->is_object()) {
      replaced += redact_header_map(*member);
    } else if (ends_with_ci(key, "headerstext") && member->is_string()) {
      const auto& text = member->get_ref<const std::string&>();
      std::string redacted = redact_header_text(text);
      if (redacted != text) {
        *member = std::move(redacted);
        ++replaced;
      }
    } else {
      replaced += redact_credentials(*member);
    }
  }
  return replaced;
}

}  // namespace quorvane::devtools
