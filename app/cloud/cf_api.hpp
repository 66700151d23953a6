#pragma once
// The Cloudflare REST client (API v4): one request routine, `cf_api_request`, that adds the
// bearer token, limits each attempt to 60 s, retries transient failures with a quadratic
// back-off, reads Cloudflare's reply envelope and turns every failure into a `CfApiError`.
// `ProvisionError`, the error of a provisioning step, wraps it.
//
// Retry rules: an attempt is repeated (at most 3 attempts, pauses n*n*800 ms after attempt n)
// when sending fails, or when the status is 429 or at least 500 and the reply is not a
// successful envelope. 401 and 403 are never retried; they log one line with the status, the
// path and the first 400 characters of the body. The envelope decides success, not the status.
// The token never appears in an error text or a log line.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud_settings.hpp"
#include "runtime/clock.hpp"
#include "runtime/strict_json.hpp"

namespace quorvane::cloud {

struct CfApiError {
  enum class Kind { Network, Unauthorized, Api, BadStatus, Other };
  Kind kind = Kind::Other;
  std::int64_t code = 0;     // Api
  std::uint16_t status = 0;  // BadStatus
  std::string message;       // Network: the transport's text; Api: message; BadStatus: body; Other: text

  static CfApiError network(std::string text) { return {Kind::Network, 0, 0, std::move(text)}; }
  static CfApiError unauthorized() { return {Kind::Unauthorized, 0, 0, {}}; }
  static CfApiError api(std::int64_t code, std::string message) { return {Kind::Api, code, 0, std::move(message)}; }
  static CfApiError bad_status(std::uint16_t status, std::string body) {
    return {Kind::BadStatus, 0, status, std::move(body)};
  }
  static CfApiError other(std::string text) { return {Kind::Other, 0, 0, std::move(text)}; }

  // "network problem talking to Cloudflare: {}", "Cloudflare sign-in expired",
  // "Cloudflare error {code}: {message}", "Cloudflare returned HTTP {status}: {body}", or the text.
  std::string text() const;
};

struct ProvisionError {
  enum class Kind { Api, HealthTimeout, StepFailed, SettingsFailed, R2NotEnabled, WorkersNotActivated };
  Kind kind = Kind::StepFailed;
  CfApiError api;       // Api
  std::string message;  // StepFailed, SettingsFailed

  static ProvisionError from_api(CfApiError error) { return {Kind::Api, std::move(error), {}}; }
  static ProvisionError health_timeout() { return {Kind::HealthTimeout, {}, {}}; }
  static ProvisionError step_failed(std::string text) { return {Kind::StepFailed, {}, std::move(text)}; }
  static ProvisionError settings_failed(std::string text) { return {Kind::SettingsFailed, {}, std::move(text)}; }
  static ProvisionError r2_not_enabled() { return {Kind::R2NotEnabled, {}, {}}; }
  static ProvisionError workers_not_activated() { return {Kind::WorkersNotActivated, {}, {}}; }

  // The wrapped error's text; "your share service deployed but never came online, please try
  // again"; the text; "couldn't save your settings: {}"; "r2-not-enabled"; "workers-not-activated".
  std::string text() const;
};

template <class T>
using CfResult = std::expected<T, CfApiError>;
template <class T>
using ProvisionResult = std::expected<T, ProvisionError>;

// An Api error with this code becomes `mapped`; every other error is carried as Api.
ProvisionError map_api_code(CfApiError error, std::int64_t code, ProvisionError mapped);

struct CfApiClient {
  std::string token;
  std::string base;        // the API host + "/client/v4", no trailing "/"
  std::string account_id;  // empty for the sign-in's account listing
  Clock* clock = nullptr;  // back-off pauses
};

// Base from the settings' API host; never fails.
CfApiClient new_cf_api_client(const CloudSettings& settings, std::string token, std::string account_id);

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string content_type;
  std::optional<std::string> filename;
  std::string bytes;
};

// No body, a JSON value, or a multipart form.
using CfBody = std::variant<std::monostate, nlohmann::json, std::vector<FormPart>>;

// Reads the present, non-null "result" of a successful envelope into the call's payload; a
// failure makes the reply unreadable.
using PayloadReader = std::function<Status(const nlohmann::json& result, const strict_json::Context& context)>;

// base + "/accounts/" + account id + path, or base + "/accounts" + path without an account.
std::string cf_api_url(const CfApiClient& client, std::string_view path);

// The routine; true when the envelope held a result (handed to `read`), false when it had none.
CfResult<bool> cf_api_call(const CfApiClient& client, std::string_view method, std::string_view path,
                           const CfBody& body, const PayloadReader& read);

// The envelope's "result" read as T (none when absent or null). T = nlohmann::json reads any
// value, for calls whose result is dropped.
template <class T>
CfResult<std::optional<T>> cf_api_request(const CfApiClient& client, std::string_view method, std::string_view path,
                                          const CfBody& body = {}) {
  std::optional<T> payload;
  auto read = [&payload](const nlohmann::json& result, const strict_json::Context& context) -> Status {
    T value{};
    if (auto decoded = strict_json::Decoder<T>::decode(result, value, context); !decoded) return decoded;
    payload = std::move(value);
    return {};
  };
  auto called = cf_api_call(client, method, path, body, read);
  if (!called) return std::unexpected(called.error());
  return payload;
}

// The multipart body and its content type ("multipart/form-data; boundary=...").
std::pair<std::string, std::string> encode_form(const std::vector<FormPart>& parts);

}  // namespace quorvane::cloud
