/*
 * Guards and carries out requests to providers. validate_base_url parses the address, refuses
 * plain http to public hosts and returns a normal form, with a pin when a host name had to be
 * resolved. The caller passes that pin on in the request, and send_provider_request hands it to
 * the HTTP client, so the connection uses the addresses that were judged. Replies with any status
 * come back as they are; provider_error_from_reply is the separate step that turns one into an
 * error with the key redacted.
 */
#include "providers/provider_http.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "runtime/json_depth.hpp"
#include "runtime/text.hpp"

namespace quorvane::providers {

namespace {

constexpr std::size_t kErrorExcerptChars = 600;

ProviderError config(std::string message) { return {ProviderError::Kind::Config, 0, std::move(message)}; }

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Copies the part out of curl's own allocation and frees that with curl_free. A part the URL does
// not have gives nullopt, which validate_base_url uses to detect a user name or password.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// The first `count` UTF-8 characters of the text.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  // Each round takes one lead byte and then its continuation bytes (10xxxxxx), so a character is
  // never split. With count 2, "aéb" gives at = 1, then 3: the three bytes of "aé".
  for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return std::string(text.substr(0, at));
}

bool private_v4(const unsigned char* a) {
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

bool private_v6(const unsigned char* a) {
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a, kLoopback, 16) == 0) return true;
  if (std::memcmp(a, kMappedPrefix, 12) == 0) return private_v4(a + 12);
  return (a[0] & 0xFE) == 0xFC || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80);
}

// Gives an empty string for an address family other than IPv4 and IPv6; resolve_host leaves those
// out.
std::string numeric_host(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

const char* const kPublicHttpRefused =
    "refusing to send an http request carrying an API key to a public host — use https, or point http at a "
    "loopback / private-network endpoint (LM Studio, ollama)";

// Every address the system resolver gives for the host, or the error text.
ProviderResult<std::vector<std::string>> resolve_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); code != 0) {
    return std::unexpected(config(fmt::format("could not resolve the base URL host: {}", ::gai_strerror(code))));
  }
  // Frees the resolver's list on both returns below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  std::vector<std::string> addresses;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    std::string text = numeric_host(at->ai_addr);
    if (!text.empty() && std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.push_back(std::move(text));
    }
  }
  if (addresses.empty()) return std::unexpected(config("could not resolve the base URL host"));
  return addresses;
}

}  // namespace

std::string format_provider_error(const ProviderError& error) {
  if (error.kind == ProviderError::Kind::Http) {
    return fmt::format("the provider returned HTTP {}: {}", error.status, error.message);
  }
  return error.message;
}

std::string redact_api_key(std::string_view text, std::string_view stored_key) {
  // The trimmed key is inside every copy of the key as typed, so both forms disappear.
  const std::string_view key = trim_ascii(stored_key);
  // An empty key would match at every position without moving the search on, so the loop below
  // would not end.
  if (key.empty()) return std::string(text);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, from)) {
    out.append(text.substr(from, at - from));
    out += "<redacted>";
    // The search resumes behind the match: with key "abc", "x abcabc" becomes "x
    // <redacted><redacted>".
    from = at + key.size();
  }
  out.append(text.substr(from));
  return out;
}

std::optional<std::string> provider_error_message(const nlohmann::json& reply) {
  using Pointer = nlohmann::json::json_pointer;
  auto string_at = [&](const Pointer& pointer) -> std::optional<std::string> {
    // Checked first because at() throws on a const value when the path is missing.
    if (!reply.contains(pointer)) return std::nullopt;
    const auto& value = reply.at(pointer);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
  };
  if (!reply.is_object()) return std::nullopt;
  if (auto message = string_at(Pointer("/error/message"))) return message;
  if (auto message = string_at(Pointer("/message"))) return message;
  return string_at(Pointer("/error/type"));
}

ProviderError provider_error_from_reply(int status, std::string_view body, std::string_view key) {
  std::optional<std::string> message;
  if (const auto parsed = parse_json(body)) message = provider_error_message(*parsed);
  // Reached both when the body is not JSON and when its JSON has no message in a known place, such
  // as an HTML error page from a proxy.
  if (!message) message = first_chars(trim_ascii(body), kErrorExcerptChars);
  return {ProviderError::Kind::Http, static_cast<std::uint16_t>(status), redact_api_key(*message, key)};
}

// Takes numeric text only: a host name parses as neither family and so counts as not private. The
// copy gives inet_pton the terminated string it needs.
bool is_private_address(std::string_view numeric_address) {
  const std::string text(numeric_address);
  unsigned char bytes[16] = {};
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return private_v4(bytes);
  if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) return private_v6(bytes);
  return false;
}

ProviderResult<CheckedBaseUrl> validate_base_url(std::string_view text) {
  const std::string trimmed(trim_ascii(text));
  const auto separator = trimmed.find("://");
  if (separator == std::string::npos) {
    return std::unexpected(config(fmt::format("the base URL must start with http:// or https://: {}", trimmed)));
  }
  const std::string scheme = ascii_lower(trimmed.substr(0, separator));

  // The client's own parser decides what the host is, so the host judged here is the host the
  // request goes to.
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::unexpected(config("could not read the base URL"));
  // The flag lets curl parse schemes it does not support, so that they reach the scheme check
  // below and get its message instead of a parser error.
  if (const auto code = curl_url_set(url.get(), CURLUPART_URL, trimmed.c_str(), CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK) {
    if (code == CURLUE_BAD_IPV6) return std::unexpected(config("malformed IPv6 host in the base URL"));
    if (code == CURLUE_NO_HOST) return std::unexpected(config("the base URL has no host"));
    return std::unexpected(config(fmt::format("could not read the base URL: {}", curl_url_strerror(code))));
  }
  std::string host = url_part(url.get(), CURLUPART_HOST).value_or("");
  if (host.empty()) return std::unexpected(config("the base URL has no host"));
  if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD)) {
    return std::unexpected(config("the base URL must not carry a user name or password"));
  }
  std::string normal = url_part(url.get(), CURLUPART_URL).value_or(trimmed);
  while (normal.ends_with('/')) normal.pop_back();

  // Over https any host is accepted, with no lookup and no pin; the address rules below concern
  // plain http only.
  if (scheme == "https") return CheckedBaseUrl{normal, std::nullopt};
  if (scheme != "http") return std::unexpected(config(fmt::format("unsupported URL scheme `{}://` — use http or https", scheme)));

  // Curl returns an IPv6 host in brackets, while inet_pton wants it bare: "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Accepted by name, without a lookup or a pin.
  if (ascii_lower(host) == "localhost") return CheckedBaseUrl{normal, std::nullopt};
  unsigned char literal[16];
  // A literal address needs no pin, as there is no DNS answer that could change between this check
  // and the request.
  if (::inet_pton(AF_INET, host.c_str(), literal) == 1 || ::inet_pton(AF_INET6, host.c_str(), literal) == 1) {
    if (!is_private_address(host)) return std::unexpected(config(kPublicHttpRefused));
    return CheckedBaseUrl{normal, std::nullopt};
  }
  auto addresses = resolve_host(host);
  if (!addresses) return std::unexpected(addresses.error());
  for (const auto& address : *addresses) {
    if (!is_private_address(address)) return std::unexpected(config(kPublicHttpRefused));
  }
  const int port = std::stoi(url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("80"));
  return CheckedBaseUrl{normal, HttpRequest::Pin{host, port, std::move(*addresses)}};
}

ProviderResult<ProviderReply> send_provider_request(ProviderRequest request) {
  HttpRequest http;
  http.method = std::move(request.method);
  http.url = std::move(request.url);
  http.headers = std::move(request.headers);
  // Added only when the caller has not set its own.
  if (!http.headers.get("User-Agent")) http.headers.add("User-Agent", "quorvane/0.1");
  http.body = std::move(request.body);
  http.connect_timeout = std::chrono::seconds(15);
  http.total_timeout = request.timeout;
  // A redirect could lead to a host that validate_base_url never judged. A 3xx status therefore
  // reaches the caller as an ordinary reply.
  http.follow_redirects = false;
  http.pin = std::move(request.pin);
  auto reply = send(http, HttpSendOptions{.stop = request.stop});
  if (!reply) {
    // The client's error text is not under this function's control, so it is redacted before it
    // leaves.
    return std::unexpected(ProviderError{ProviderError::Kind::Transport, 0,
                                         redact_api_key(fmt::format("the request to the provider failed: {}", reply.error()),
                                                        request.api_key)});
  }
  return ProviderReply{reply->status, std::move(reply->body)};
}

}  // namespace quorvane::providers
