#include "devtools/redaction.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "devtools/secret_shapes.hpp"
#include "devtools/text_splice.hpp"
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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%5F" and the like, decoded once; an invalid escape stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '%' && at + 2 < text.size() && hex_value(text[at + 1]) >= 0 && hex_value(text[at + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[at + 1]) * 16 + hex_value(text[at + 2])));
      at += 2;
    } else {
      out.push_back(text[at]);
    }
  }
  return out;
}

// "&amp;", "&#95;", "&#x5f;" and the few named entities a name's characters are written with.
std::string entities_decoded(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, char>, 10> kNamed = {{{"amp", '&'},
                                                                                 {"lt", '<'},
                                                                                 {"gt", '>'},
                                                                                 {"quot", '"'},
                                                                                 {"apos", '\''},
                                                                                 {"lowbar", '_'},
                                                                                 {"hyphen", '-'},
                                                                                 {"dash", '-'},
                                                                                 {"period", '.'},
                                                                                 {"colon", ':'}}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const std::size_t semi = text[at] == '&' ? text.find(';', at) : std::string_view::npos;
    if (semi == std::string_view::npos || semi - at > 10) {
      out.push_back(text[at]);
      continue;
    }
    const std::string_view entity = text.substr(at + 1, semi - at - 1);
    std::optional<char> decoded;
    if (entity.size() > 1 && entity[0] == '#') {
      const bool hex = entity[1] == 'x' || entity[1] == 'X';
      unsigned value = 0;
      bool valid = entity.size() > (hex ? 2u : 1u);
      for (std::size_t i = hex ? 2 : 1; i < entity.size() && valid; ++i) {
        const int d = hex_value(entity[i]);
        valid = d >= 0 && (hex || d < 10);
        value = value * (hex ? 16 : 10) + static_cast<unsigned>(d);
        valid = valid && value < 128;
      }
      if (valid) decoded = static_cast<char>(value);
    } else {
      std::string lowered(entity);
      for (auto& c : lowered) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      for (const auto& [name, c] : kNamed) {
        if (lowered == name) decoded = c;
      }
    }
    if (!decoded) {
      out.push_back(text[at]);
      continue;
    }
    out.push_back(*decoded);
    at = semi;
  }
  return out;
}

// A name as its rules compare it: percent-encoding (also twice over) and HTML entities decoded,
// ASCII letters lower-cased. "access%5Ftoken", "client&#95;secret" and "PASSWORD" are the names
// they stand for.
std::string canonical_name(std::string_view name) {
  std::string out(name);
  for (int round = 0; round < 3; ++round) {
    std::string decoded = entities_decoded(percent_decoded(out));
    if (decoded == out) break;
    out = std::move(decoded);
  }
  return lower(out);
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

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && at_ci(text, text.size() - suffix.size(), suffix);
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
    } else if (text[at - 1] == ';' && (ends_with_ci(text.substr(0, at), "&amp;") || ends_with_ci(text.substr(0, at), "&#38;") ||
                                       ends_with_ci(text.substr(0, at), "&#x26;"))) {
      // A URL written into HTML: "&amp;code=..." is the "&code=..." it stands for.
      parameter = true;
    } else if (blank(text[at - 1]) || std::string_view(";,({[\"'").find(text[at - 1]) != npos) {
      word = true;
    }
    if ((!parameter && !word) || !parameter_char(text[at])) {
      ++at;
      continue;
    }
    // A name's characters may be percent-encoded ("access%5Ftoken"); an encoded "=" or "&" ends it.
    std::size_t name_end = at;
    while (name_end < text.size()) {
      if (parameter_char(text[name_end])) {
        ++name_end;
      } else if (text[name_end] == '%' && name_end + 2 < text.size() && hex_value(text[name_end + 1]) >= 0 &&
                 hex_value(text[name_end + 2]) >= 0 &&
                 parameter_char(static_cast<char>(hex_value(text[name_end + 1]) * 16 + hex_value(text[name_end + 2])))) {
        name_end += 3;
      } else {
        break;
      }
    }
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

std::size_t find_ci(std::string_view text, std::string_view word, std::size_t from) {
  for (std::size_t at = from; at + word.size() <= text.size(); ++at) {
    if (at_ci(text, at, word)) return at;
  }
  return npos;
}

// The parts of a multipart/form-data body: a part whose name is a credential's or a token-like
// parameter's loses its content (a file part keeps its own).
std::string multipart_fields(std::string_view text) {
  Splice splice(text);
  constexpr std::string_view kDisposition = "content-disposition:";
  for (std::size_t at = find_ci(text, kDisposition, 0); at != npos; at = find_ci(text, kDisposition, at + 1)) {
    const std::size_t line_end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, line_end - at);
    // name="..." or name=token; not filename=.
    std::size_t name_at = npos;
    for (std::size_t i = find_ci(line, "name=", 0); i != npos; i = find_ci(line, "name=", i + 1)) {
      if (i > 0 && (line[i - 1] == ' ' || line[i - 1] == ';' || line[i - 1] == '\t')) {
        name_at = i + 5;
        break;
      }
    }
    if (name_at == npos || find_ci(line, "filename", 0) != npos) continue;
    std::string_view name;
    if (name_at < line.size() && line[name_at] == '"') {
      const std::size_t close = line.find('"', name_at + 1);
      name = line.substr(name_at + 1, (close == npos ? line.size() : close) - name_at - 1);
    } else {
      std::size_t end = name_at;
      while (end < line.size() && line[end] != ';' && !blank(line[end])) ++end;
      name = line.substr(name_at, end - name_at);
    }
    if (!(credential_name(name) || is_token_like_parameter(name))) continue;
    // The content starts after the blank line that ends the part's headers and runs to the
    // next boundary line.
    const std::size_t crlf = text.find("\r\n\r\n", at);
    const std::size_t lf = text.find("\n\n", at);
    std::size_t begin = std::min(crlf == npos ? npos : crlf + 4, lf == npos ? npos : lf + 2);
    if (begin == npos) continue;
    std::size_t end = std::min({text.find("\r\n--", begin), text.find("\n--", begin), text.size()});
    splice.replace(begin, end);
  }
  return std::move(splice).finish();
}

// A text that is a cookie list ("a=1; b=2", as document.cookie gives it): a value that looks
// generated goes whatever its cookie's name, since a site names its session cookie as it likes.
std::string cookie_list(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> values;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    const std::size_t end = std::min(text.find(';', at), text.size());
    const std::string_view pair = text.substr(at, end - at);
    const std::size_t equals = pair.find('=');
    if (equals == npos || equals == 0 || !std::ranges::all_of(pair.substr(0, equals), tchar) ||
        std::ranges::any_of(pair, blank)) {
      return std::string(text);
    }
    values.emplace_back(at + equals + 1, end);
    at = end + 1;
  }
  if (values.size() < 2) return std::string(text);
  Splice splice(text);
  for (const auto& [begin, end] : values) {
    if (high_entropy_word(text.substr(begin, end - begin))) splice.replace(begin, end);
  }
  return std::move(splice).finish();
}

std::size_t walk(nlohmann::json& value, Names names);

// A whole string that is JSON (a request body, a logged object) is redacted as a body.
std::optional<std::string> redact_one_json(std::string_view text) {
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

// A WebSocket text frame of the common JSON sub-protocols, read as its JSON: a Socket.IO packet
// ("42[...]", "42/chat,7[...]": its type digits, namespace and ack id before the JSON) and the
// records of a SignalR frame (each JSON, each ended by 0x1E).
std::optional<std::string> redact_json_text(std::string_view text) {
  if (auto whole = redact_one_json(text)) return whole;
  if (text.find('\x1e') != npos) {
    std::string out;
    bool any = false;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\x1e', at), text.size());
      const std::string_view record = text.substr(at, end - at);
      if (auto json = redact_one_json(record)) {
        out += *json;
        any = true;
      } else {
        out += redact_text(record);
      }
      if (end < text.size()) out += '\x1e';
      at = end + 1;
    }
    if (any) return out;
  }
  std::size_t start = 0;
  while (start < text.size() && text[start] >= '0' && text[start] <= '9') ++start;
  if (start == 0 || start >= text.size()) return std::nullopt;
  if (text[start] == '/') {
    const std::size_t comma = text.find(',', start);
    if (comma == npos) return std::nullopt;
    start = comma + 1;
    while (start < text.size() && text[start] >= '0' && text[start] <= '9') ++start;
  }
  auto json = redact_one_json(text.substr(start));
  if (!json) return std::nullopt;
  return std::string(text.substr(0, start)) + *json;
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
  const std::string lowered = canonical_name(name);
  return std::ranges::find(kHeaders, lowered) != kHeaders.end();
}

bool names_a_credential(std::string_view name) {
  static constexpr std::array<std::string_view, 17> kParts = {
      "token",    "auth",     "csrf",       "xsrf",   "api-key", "api_key",   "apikey", "session", "cookie",
      "secret",   "password", "passcode",   "passwd", "passphrase", "sessid", "jwt",    "assertion"};
  // Session cookies by their usual names ("PHPSESSID" is caught by "sessid" above).
  static constexpr std::array<std::string_view, 4> kExact = {"sid", "ssid", "connect.sid", "pass"};
  const std::string lowered = canonical_name(name);
  // HTTP/2's ":authority" is the host, not a credential.
  if (lowered == "authority" || lowered == ":authority") return false;
  if (std::ranges::find(kExact, lowered) != kExact.end()) return true;
  return std::ranges::any_of(kParts, [&](std::string_view part) { return lowered.find(part) != std::string::npos; });
}

bool is_token_like_parameter(std::string_view name) {
  // "code": the one-time code of an OAuth redirect, as good as a token until it is exchanged.
  static constexpr std::array<std::string_view, 14> kExact = {
      "key",     "auth",      "sig",        "signature", "password",         "passwd",        "pwd",
      "session", "sessionid", "session_id", "jwt",       "x-amz-credential", "code_verifier", "code"};
  static constexpr std::array<std::string_view, 5> kContained = {"token", "secret", "password", "apikey", "api_key"};
  const std::string lowered = canonical_name(name);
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
  out = multipart_fields(out);
  out = header_fields(out);
  out = cookie_list(out);
  out = parameters(out);
  out = quoted_members(out);
  // Then what is a secret by its shape alone, whatever it was called.
  return redact_secret_shapes(out);
}

std::size_t redact_credentials(nlohmann::json& value) { return walk(value, Names::Event); }

}  // namespace quorvane::devtools
