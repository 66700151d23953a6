#include "devtools/redaction.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/json_depth.hpp"

namespace quorvane::devtools {

namespace {

constexpr auto npos = std::string_view::npos;

char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = lower_char(c);
  return out;
}

bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
// The characters of an HTTP field name (RFC 9110's tchar).
bool tchar(char c) { return alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != npos; }
bool parameter_char(char c) { return alnum(c) || c == '_' || c == '-' || c == '.' || c == '[' || c == ']'; }
// The characters of an HTTP auth credential (RFC 9110's token68, "=" padding included).
bool token68(char c) { return alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '='; }

bool at_ci(std::string_view text, std::size_t at, std::string_view word) {
  if (at > text.size() || text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower_char(text[at + i]) != word[i]) return false;
  }
  return true;
}

bool credential_name(std::string_view name) { return is_credential_header(name) || names_a_credential(name); }

// Whose names count: an event's members, or the parameters of a request body, where the OAuth
// and form names ("code", "key", ...) carry credentials too.
enum class Names { Event, Body };

// A credential name loses any value; a body's parameter name ("code", "key") only a text, since
// {"code": 404} is an error code.
bool secret_member(std::string_view key, const nlohmann::json& value, Names names) {
  return credential_name(key) || (names == Names::Body && value.is_string() && is_token_like_parameter(key));
}

bool body_member(std::string_view key) {
  const std::string lowered = lower(key);
  return lowered.find("postdata") != std::string::npos || lowered == "body" || lowered == "requestbody";
}

// One pass over a text: ranges replaced by the marker, in order, never overlapping.
class Splice {
 public:
  explicit Splice(std::string_view text) : text_(text) {}
  void replace(std::size_t begin, std::size_t end) {
    if (end <= begin || begin < copied_ || text_.substr(begin, end - begin) == kRedacted) return;
    out_.append(text_.substr(copied_, begin - copied_));
    out_.append(kRedacted);
    copied_ = end;
    changed_ = true;
  }
  std::string finish() && {
    if (!changed_) return std::string(text_);
    out_.append(text_.substr(copied_));
    return std::move(out_);
  }

 private:
  std::string_view text_;
  std::string out_;
  std::size_t copied_ = 0;
  bool changed_ = false;
};

// Whether what follows a scheme word is a credential. Bearer takes any token with a digit or a
// sign in it, or of 8 characters and more. Basic takes base64, padded or not, of 4 characters and
// more that is not a plain word ("Basic settings", "Basic Auth" stay).
bool scheme_credential(std::string_view scheme, std::string_view value) {
  const bool mixed = std::ranges::any_of(value, [](char c) { return !(c >= 'a' && c <= 'z'); });
  if (scheme == "bearer") return value.size() >= 8 || mixed;
  const bool base64 = std::ranges::all_of(value, [](char c) { return alnum(c) || c == '+' || c == '/' || c == '='; });
  if (!base64 || value.size() < 4) return false;
  const bool letters = std::ranges::all_of(value, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
  const auto rest = value.substr(1);
  const bool rest_lower = std::ranges::all_of(rest, [](char c) { return c >= 'a' && c <= 'z'; });
  const bool all_upper = std::ranges::all_of(value, [](char c) { return c >= 'A' && c <= 'Z'; });
  const bool plain_word = letters && (rest_lower || (all_upper && value.size() < 8));
  return !plain_word;
}

// "Bearer <credential>" and "Basic <credential>" anywhere in the text.
std::string auth_schemes(std::string_view text) {
  Splice splice(text);
  for (std::size_t at = 0; at + 6 <= text.size(); ++at) {
    if (lower_char(text[at]) != 'b' || (at > 0 && alnum(text[at - 1]))) continue;
    std::string_view scheme;
    if (at_ci(text, at, "bearer")) scheme = "bearer";
    else if (at_ci(text, at, "basic")) scheme = "basic";
    else continue;
    std::size_t value = at + scheme.size();
    if (value >= text.size() || (text[value] != ' ' && text[value] != '\t')) continue;
    while (value < text.size() && (text[value] == ' ' || text[value] == '\t')) ++value;
    std::size_t end = value;
    while (end < text.size() && token68(text[end])) ++end;
    if (end == value || !scheme_credential(scheme, text.substr(value, end - value))) continue;
    splice.replace(value, end);
    at = end - 1;
  }
  return std::move(splice).finish();
}

// "Name: value" where the name is a credential name. At the start of a line (raw header text)
// the rest of the line is the value; inside running text, the next word (two when the first is
// an auth scheme).
std::string header_fields(std::string_view text) {
  Splice splice(text);
  // Only blanks since the last line break (or the start).
  bool line_start = true;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == '\n') line_start = true;
    if (text[at] == ' ' || text[at] == '\t' || text[at] == '\n') {
      ++at;
      continue;
    }
    const bool starts_line = std::exchange(line_start, false);
    const bool starts_word = starts_line || std::string_view(" \t,;({[").find(text[at - 1]) != npos;
    if (!starts_word || !tchar(text[at])) {
      ++at;
      continue;
    }
    std::size_t name_end = at;
    while (name_end < text.size() && tchar(text[name_end])) ++name_end;
    std::size_t colon = name_end;
    while (colon < text.size() && (text[colon] == ' ' || text[colon] == '\t')) ++colon;
    if (colon >= text.size() || text[colon] != ':' || !credential_name(text.substr(at, name_end - at))) {
      at = name_end;
      continue;
    }
    std::size_t value = colon + 1;
    // "https://..." after a name is a URL's scheme, not a field.
    if (value < text.size() && text[value] == '/') {
      at = value;
      continue;
    }
    while (value < text.size() && (text[value] == ' ' || text[value] == '\t')) ++value;
    std::size_t end = value;
    if (starts_line) {
      end = std::min(text.find('\n', value), text.size());
      if (end > value && text[end - 1] == '\r') --end;
    } else if (value < text.size() && (text[value] == '"' || text[value] == '\'')) {
      const char quote = text[value];
      value += 1;
      end = std::min(text.find(quote, value), text.size());
    } else {
      auto word_end = [&](std::size_t from) {
        // An earlier pass's marker is one word, brackets and all.
        if (text.substr(from).starts_with(kRedacted)) return from + kRedacted.size();
        while (from < text.size() && !blank(text[from]) && std::string_view(",;\"')}]").find(text[from]) == npos) ++from;
        return from;
      };
      end = word_end(value);
      const std::string word = lower(text.substr(value, end - value));
      if ((word == "bearer" || word == "basic" || word == "token") && end < text.size() && text[end] == ' ') {
        end = word_end(end + 1);
      }
    }
    splice.replace(value, end);
    at = std::max(end, at + 1);
  }
  return std::move(splice).finish();
}

bool hex_pair_is(std::string_view text, std::size_t at, std::string_view pair) {
  return at + 3 <= text.size() && text[at] == '%' && at_ci(text, at + 1, pair);
}

// "name=value" in URLs, form bodies and running text.
std::string parameters(std::string_view text) {
  const bool form = text.find('=') != npos && std::ranges::none_of(text, blank);
  Splice splice(text);
  std::size_t at = 0;
  while (at < text.size()) {
    // URL and form parameters follow "?", "&" or "#", plain or percent-encoded; running text's
    // follow a space or a separator.
    bool parameter = false;
    bool encoded = false;
    bool word = false;
    if (at == 0) {
      parameter = form;
      word = !form;
    } else if (std::string_view("?&#").find(text[at - 1]) != npos) {
      parameter = true;
    } else if (at >= 3 && (hex_pair_is(text, at - 3, "3f") || hex_pair_is(text, at - 3, "26") || hex_pair_is(text, at - 3, "23"))) {
      parameter = encoded = true;
    } else if (blank(text[at - 1]) || std::string_view(";,({[\"'").find(text[at - 1]) != npos) {
      word = true;
    }
    if ((!parameter && !word) || !parameter_char(text[at])) {
      ++at;
      continue;
    }
    std::size_t name_end = at;
    while (name_end < text.size() && parameter_char(text[name_end])) ++name_end;
    std::size_t value = npos;
    if (name_end < text.size() && text[name_end] == '=') {
      value = name_end + 1;
    } else if (hex_pair_is(text, name_end, "3d")) {
      value = name_end + 3;
      encoded = true;
    }
    const std::string_view name = text.substr(at, name_end - at);
    const bool secret = parameter ? is_token_like_parameter(name) || credential_name(name) : credential_name(name);
    if (value == npos || !secret) {
      at = name_end;
      continue;
    }
    std::size_t end = value;
    while (end < text.size()) {
      const char c = text[end];
      if (blank(c) || std::string_view("&#\"'<>`").find(c) != npos) break;
      if (word && std::string_view(";,)}]").find(c) != npos) break;
      if (encoded && (hex_pair_is(text, end, "26") || hex_pair_is(text, end, "23") || hex_pair_is(text, end, "22"))) break;
      ++end;
    }
    splice.replace(value, end);
    at = std::max(end, at + 1);
  }
  return std::move(splice).finish();
}

// A quoted member name in text ("name": value, 'name': value, also JSON escaped as \"name\").
std::string quoted_members(std::string_view text) {
  Splice splice(text);
  std::size_t at = 0;
  while (at < text.size()) {
    const char quote = text[at];
    if (quote != '"' && quote != '\'') {
      ++at;
      continue;
    }
    std::size_t name_end = at + 1;
    while (name_end < text.size() && (parameter_char(text[name_end]) || text[name_end] == ' ')) ++name_end;
    std::size_t close = name_end;
    if (close < text.size() && text[close] == '\\') ++close;
    const std::string_view name = text.substr(at + 1, name_end - at - 1);
    if (close >= text.size() || text[close] != quote || !(credential_name(name) || is_token_like_parameter(name))) {
      at = name_end > at + 1 ? name_end : at + 1;
      continue;
    }
    std::size_t colon = close + 1;
    while (colon < text.size() && blank(text[colon])) ++colon;
    if (colon >= text.size() || text[colon] != ':') {
      at = close + 1;
      continue;
    }
    std::size_t value = colon + 1;
    while (value < text.size() && blank(text[value])) ++value;
    std::size_t begin = value;
    std::size_t end = value;
    if (text.substr(value, 2) == "\\\"") {
      begin = value + 2;
      end = std::min(text.find("\\\"", begin), text.size());
    } else if (value < text.size() && (text[value] == '"' || text[value] == '\'')) {
      const char value_quote = text[value];
      begin = end = value + 1;
      while (end < text.size() && text[end] != value_quote) end += text[end] == '\\' ? 2 : 1;
      end = std::min(end, text.size());
    } else if (credential_name(name)) {
      while (end < text.size() && !blank(text[end]) && std::string_view(",}]\\").find(text[end]) == npos) ++end;
    }
    // A parameter name ("code", "key") takes only a quoted value: {"code": 404} is an error code.
    splice.replace(begin, end);
    at = std::max(end, at + 1);
  }
  return std::move(splice).finish();
}

// "scheme://user:password@host": the password.
std::string user_info(std::string_view text) {
  Splice splice(text);
  std::size_t from = 0;
  while ((from = text.find("://", from)) != npos) {
    const std::size_t authority = from + 3;
    std::size_t end = authority;
    while (end < text.size() && !blank(text[end]) && std::string_view("/?#\"'<>").find(text[end]) == npos) ++end;
    const auto at = text.substr(authority, end - authority).rfind('@');
    if (at != npos) {
      const auto colon = text.substr(authority, at).find(':');
      if (colon != npos) splice.replace(authority + colon + 1, authority + at);
    }
    from = end;
  }
  return std::move(splice).finish();
}

std::size_t walk(nlohmann::json& value, Names names);

// A whole string that is JSON (a request body, a logged object) is redacted as a body.
std::optional<std::string> redact_json_text(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  if (first == npos || (text[first] != '{' && text[first] != '[') || (text[last] != '}' && text[last] != ']')) {
    return std::nullopt;
  }
  auto parsed = parse_json(text);
  if (!parsed || !(parsed->is_object() || parsed->is_array())) return std::nullopt;
  if (walk(*parsed, Names::Body) == 0) return std::string(text);
  return parsed->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool set_redacted(nlohmann::json& value) {
  if (value.is_null() || value.is_boolean()) return false;
  if (value.is_string() && value.get_ref<const std::string&>() == kRedacted) return false;
  value = kRedacted;
  return true;
}

nlohmann::json::iterator member_ci(nlohmann::json& object, std::string_view name) {
  for (auto member = object.begin(); member != object.end(); ++member) {
    if (lower(member.key()) == name) return member;
  }
  return object.end();
}

bool cookie_object(nlohmann::json& object) {
  static constexpr std::array<std::string_view, 7> kCookieMembers = {"domain", "path", "expires", "httponly",
                                                                     "secure", "samesite", "maxage"};
  return std::ranges::any_of(kCookieMembers, [&](std::string_view member) { return member_ci(object, member) != object.end(); });
}

std::size_t walk(nlohmann::json& value, Names names) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::string redacted = redact_text(text);
    if (redacted == text) return 0;
    value = std::move(redacted);
    return 1;
  }
  std::size_t replaced = 0;
  if (value.is_array()) {
    for (auto& element : value) replaced += walk(element, names);
    return replaced;
  }
  if (!value.is_object()) return 0;
  // {"name": "Cookie", "value": ...}: the header, query and cookie lists of HAR-style events.
  auto name = member_ci(value, "name");
  auto pair_value = member_ci(value, "value");
  if (name != value.end() && name->is_string() && pair_value != value.end()) {
    const auto& text = name->get_ref<const std::string&>();
    if (credential_name(text) || is_token_like_parameter(text) || cookie_object(value)) {
      replaced += set_redacted(*pair_value) ? 1 : 0;
    }
  }
  std::vector<std::pair<std::string, std::string>> renamed;
  for (auto member = value.begin(); member != value.end(); ++member) {
    const std::string& key = member.key();
    if (secret_member(key, *member, names)) {
      replaced += set_redacted(*member) ? 1 : 0;
    } else {
      replaced += walk(*member, body_member(key) ? Names::Body : names);
    }
    if (std::string redacted_key = redact_text(key); redacted_key != key) renamed.emplace_back(key, std::move(redacted_key));
  }
  for (auto& [from, to] : renamed) {
    nlohmann::json moved = std::move(value[from]);
    value.erase(from);
    value[to] = std::move(moved);
    ++replaced;
  }
  return replaced;
}

}  // namespace

bool is_credential_header(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kHeaders = {"authorization", "cookie", "set-cookie",
                                                               "proxy-authorization", "x-api-key"};
  const std::string lowered = lower(name);
  return std::ranges::find(kHeaders, lowered) != kHeaders.end();
}

bool names_a_credential(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kParts = {
      "token", "auth", "csrf", "xsrf", "api-key", "api_key", "apikey", "session", "cookie", "secret", "password"};
  const std::string lowered = lower(name);
  // HTTP/2's ":authority" is the host, not a credential.
  if (lowered == "authority" || lowered == ":authority") return false;
  return std::ranges::any_of(kParts, [&](std::string_view part) { return lowered.find(part) != std::string::npos; });
}

bool is_token_like_parameter(std::string_view name) {
  // "code": the one-time code of an OAuth redirect, as good as a token until it is exchanged.
  static constexpr std::array<std::string_view, 14> kExact = {
      "key",     "auth",      "sig",        "signature", "password",         "passwd",        "pwd",
      "session", "sessionid", "session_id", "jwt",       "x-amz-credential", "code_verifier", "code"};
  static constexpr std::array<std::string_view, 5> kContained = {"token", "secret", "password", "apikey", "api_key"};
  const std::string lowered = lower(name);
  if (std::ranges::find(kExact, lowered) != kExact.end()) return true;
  if (std::ranges::any_of(kContained, [&](std::string_view part) { return lowered.find(part) != std::string::npos; })) {
    return true;
  }
  return lowered.ends_with("-signature") || lowered.ends_with("_signature");
}

std::string redact_text(std::string_view text) {
  if (auto json = redact_json_text(text)) return std::move(*json);
  // The scheme pass first, so a header pass that then takes the whole value finds its marker.
  std::string out = auth_schemes(text);
  out = header_fields(out);
  out = parameters(out);
  out = quoted_members(out);
  return user_info(out);
}

std::size_t redact_credentials(nlohmann::json& value) { return walk(value, Names::Event); }

}  // namespace quorvane::devtools
