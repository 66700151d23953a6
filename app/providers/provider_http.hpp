#pragma once
// Every request that carries a user's API key to a cloud provider goes through here: the base
// URL guard (no key over plain http to a public host), the sender with the shared client
// settings, the provider's error record and the key redaction.
//
// Contract:
// - The base URL is parsed once, by the same parser the HTTP client uses; its host is judged,
//   and a plain-http request connects only to the addresses that were judged (a second DNS
//   answer cannot move it to a public host).
// - No error text, log line or reply returned from here contains the API key.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/http_client.hpp"

namespace quorvane::providers {

struct ProviderError {
  enum class Kind { Config, Http, Reply, Transport };
  Kind kind = Kind::Transport;
  std::uint16_t status = 0;  // Http only
  std::string message;       // never holds the key
};

template <class T>
using ProviderResult = std::expected<T, ProviderError>;

// "the provider returned HTTP {status}: {message}" for Http, else the message.
std::string format_provider_error(const ProviderError& error);
// Every non-overlapping occurrence of the key, trimmed or as stored, by "<redacted>"; a blank
// key changes nothing.
std::string redact_api_key(std::string_view text, std::string_view stored_key);
// "/error/message", then "message", then "/error/type": the first that is a string.
std::optional<std::string> provider_error_message(const nlohmann::json& reply);
// The reply's error message, else its trimmed body cut to 600 characters; redacted.
ProviderError provider_error_from_reply(int status, std::string_view body, std::string_view key);

// Loopback, private-network and link-local ranges (IPv4-mapped IPv6 judged as IPv4).
bool is_private_address(std::string_view numeric_address);

// A base URL that may carry a key: its normal form (no trailing "/") and, for plain http, the
// checked addresses its requests are pinned to.
struct CheckedBaseUrl {
  std::string url;
  std::optional<HttpRequest::Pin> pin;
};
ProviderResult<CheckedBaseUrl> validate_base_url(std::string_view text);

struct ProviderRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  std::string api_key;  // only to redact error texts
  std::optional<HttpRequest::Pin> pin;
  std::stop_token stop;  // a stop request ends the exchange at once ("request cancelled")
};

struct ProviderReply {
  int status = 0;
  std::string body;
};

// Fresh client per request: 15 s to connect, the request's overall time-out, redirects not
// followed, user agent "quorvane/0.1". Any status is a reply; transport failures are errors.
ProviderResult<ProviderReply> send_provider_request(ProviderRequest request);

}  // namespace quorvane::providers
