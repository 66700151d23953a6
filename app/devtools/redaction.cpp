#include "devtools/redaction.hpp"

#include <algorithm>
#include <array>

namespace quorvane::devtools {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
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

bool is_token_like_parameter(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kExact = {
      "key",     "auth",      "sig",       "signature", "password",         "passwd", "pwd",
      "session", "sessionid", "session_id", "jwt",      "x-amz-credential", "code_verifier"};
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

std::size_t redact_credentials(nlohmann::json& value) {
  std::size_t replaced = 0;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (looks_like_url(text) && (text.find('?') != std::string::npos || text.find('#') != std::string::npos)) {
      std::string redacted = redact_url(text);
      if (redacted != text) {
        value = std::move(redacted);
        ++replaced;
      }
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
    if (is_credential_header(text) || is_token_like_parameter(text)) replaced += redact_value(*pair_value) ? 1 : 0;
  }
  for (auto member = value.begin(); member != value.end(); ++member) {
    if (is_credential_header(member.key())) {
      if (!member->is_null()) replaced += redact_value(*member) ? 1 : 0;
      continue;
    }
    replaced += redact_credentials(*member);
  }
  return replaced;
}

}  // namespace quorvane::devtools
