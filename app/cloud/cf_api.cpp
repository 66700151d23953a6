/*
 * Calls the Cloudflare v4 API and turns its replies into either a "was there a result" flag or a
 * `CfApiError`. `cf_api_call` builds the address, sends a freshly built request for each attempt
 * and reads the JSON envelope around the payload. The payload goes to the reader passed in by the
 * caller, which does the decoding. Refused sign-ins leave this path early, while throttling and
 * server errors may be tried again after a growing pause.
 */
#include "cloud/cf_api.hpp"

#include <chrono>
#include <fmt/format.h>

#include "cloud/cloud_text.hpp"
#include "runtime/http_client.hpp"
#include "runtime/log.hpp"

namespace quorvane::cloud {

using logging::Area;

std::string CfApiError::text() const {
  switch (kind) {
    case Kind::Network: return fmt::format("network problem talking to Cloudflare: {}", message);
    case Kind::Unauthorized: return "Cloudflare sign-in expired";
    case Kind::Api: return fmt::format("Cloudflare error {}: {}", code, message);
    case Kind::BadStatus: return fmt::format("Cloudflare returned HTTP {}: {}", status, message);
    case Kind::Other: return message;
  }
  return message;
}

// The last two kinds return fixed identifiers and not sentences, so changing their spelling
// affects whoever compares them.
std::string ProvisionError::text() const {
  switch (kind) {
    case Kind::Api: return api.text();
    case Kind::HealthTimeout: return "your share service deployed but never came online, please try again";
    case Kind::StepFailed: return message;
    case Kind::SettingsFailed: return fmt::format("couldn't save your settings: {}", message);
    case Kind::R2NotEnabled: return "r2-not-enabled";
    case Kind::WorkersNotActivated: return "workers-not-activated";
  }
  return message;
}

// Replaces one known Cloudflare code with a more specific error; all others pass through
// unchanged. The kind is checked first because `code` counts only for `Api`.
ProvisionError map_api_code(CfApiError error, std::int64_t code, ProvisionError mapped) {
  if (error.kind == CfApiError::Kind::Api && error.code == code) return mapped;
  return ProvisionError::from_api(std::move(error));
}

CfApiClient new_cf_api_client(const CloudSettings& settings, std::string token, std::string account_id) {
  return {std::move(token), std::string(without_trailing_slashes(settings.cloudflare_api_host)) + "/client/v4",
          std::move(account_id), settings.clock};
}

// Without an account id the path follows "/accounts" directly, which allows calls made before the
// account is known. With id "abc" and path "/x" the end is "/accounts/abc/x".
std::string cf_api_url(const CfApiClient& client, std::string_view path) {
  if (client.account_id.empty()) return fmt::format("{}/accounts{}", client.base, path);
  return fmt::format("{}/accounts/{}{}", client.base, client.account_id, path);
}

// Returns the body and the matching Content-Type, which must be used together because the boundary
// appears in both. The 18 random bytes give 24 base64url characters, so the boundary will
// practically never occur inside a part.
std::pair<std::string, std::string> encode_form(const std::vector<FormPart>& parts) {
  const std::string boundary = "quorvane-" + base64url(secure_random_bytes(18));
  std::string body;
  for (const auto& part : parts) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.filename) body += "; filename=\"" + *part.filename + "\"";
    body += "\r\nContent-Type: " + part.content_type + "\r\n\r\n";
    body += part.bytes;
    body += "\r\n";
  }
  // The two extra dashes mark the end of the form; without them a server may take the body as cut
  // off.
  body += "--" + boundary + "--\r\n";
  return {std::move(body), "multipart/form-data; boundary=" + boundary};
}

namespace {

constexpr int kAttempts = 3;
constexpr auto kAttemptTimeout = std::chrono::seconds(60);

struct CfMessage {
  std::int64_t code = 0;
  std::string message;
};
const auto& record_reader(std::type_identity<CfMessage>) {
  static const auto reader = RecordReader<CfMessage>("CfError")
                                 .field("code", &CfMessage::code, std::int64_t{0})
                                 .field("message", &CfMessage::message, std::string());
  return reader;
}

// Decoded apart from `result`, whose shape differs from call to call. A missing `success` counts
// as true, so `errors` is checked as well wherever success is decided.
struct EnvelopeHead {
  bool success = true;
  std::optional<std::vector<CfMessage>> errors;
};
const auto& record_reader(std::type_identity<EnvelopeHead>) {
  static const auto reader = RecordReader<EnvelopeHead>("Envelope")
                                 .field("success", &EnvelopeHead::success, true)
                                 .field("errors", &EnvelopeHead::errors);
  return reader;
}

struct Envelope {
  bool success = true;
  std::vector<CfMessage> errors;
  bool has_result = false;
};

// Reads the envelope; the payload only when it reports success (a failure's result is not read).
Result<Envelope> read_envelope(std::string_view body, const PayloadReader& read) {
  // Duplicate keys are noted here and not refused at once; the decoders and the check on `result`
  // below consult the list.
  auto document = strict_json::parse_noting_duplicates(body);
  if (!document) return fail(document.error());
  const strict_json::Context context{&document->duplicates};
  EnvelopeHead head;
  if (auto decoded = strict_json::Decoder<EnvelopeHead>::decode(document->value, head, context); !decoded) {
    return fail(decoded.error());
  }
  Envelope envelope{head.success, head.errors.value_or(std::vector<CfMessage>{}), false};
  const auto& root = document->value;
  auto result = root.find("result");
  // A missing and a null result are treated alike: the reader is not called and `has_result` stays
  // false.
  if (result == root.end() || result->is_null()) return envelope;
  if (context.duplicated(root, "result")) return fail("duplicate field `result`");
  if (envelope.success && envelope.errors.empty()) {
    if (auto decoded = read(*result, context); !decoded) return fail(decoded.error());
  }
  // Means only that a non-null `result` was present. On a reported failure it is set although the
  // payload was not read.
  envelope.has_result = true;
  return envelope;
}

HttpRequest build_request(const CfApiClient& client, std::string_view method, const std::string& url,
                          const CfBody& body) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = url;
  request.total_timeout = kAttemptTimeout;
  request.headers.add("Authorization", "Bearer " + client.token);
  if (const auto* json = std::get_if<nlohmann::json>(&body)) {
    try {
      request.body = json->dump();
    } catch (const nlohmann::json::exception&) {
      request.body.clear();
    }
    request.headers.add("Content-Type", "application/json");
  } else if (const auto* parts = std::get_if<std::vector<FormPart>>(&body)) {
    // Built anew for every attempt.
    auto [bytes, type] = encode_form(*parts);
    request.body = std::move(bytes);
    request.headers.add("Content-Type", type);
  }
  return request;
}

// Drops host and query so that the log shows the path alone: "host/a/b?x=1" gives "/a/b", and an
// address without a path gives "/". The search starts behind "://" so that its slashes are not
// taken for the path.
std::string path_of(const std::string& url) {
  auto scheme = url.find("://");
  auto start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (start == std::string::npos) return "/";
  auto end = url.find('?', start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Waits 800 ms after the first attempt and 3200 ms after the second. A client without a clock
// sleeps in real time.
void pause(const CfApiClient& client, int attempt) {
  const auto delay = std::chrono::milliseconds(attempt * attempt * 800);
  if (client.clock != nullptr) {
    client.clock->sleep_for(delay, {});
  } else {
    RealClock clock;
    clock.sleep_for(delay, {});
  }
}

// Handles 401 and 403. A 401 is always an expired sign-in, whatever its body says; a 403 yields
// Cloudflare's first error, or the raw body if none can be read. The reader passed here does
// nothing, as only the errors are wanted.
CfApiError refused(int status, const std::string& url, const std::string& body) {
  logging::log(Area::App, "cloudflare {} on {}: {}", status, path_of(url), first_chars(body, 400));
  if (status == 401) return CfApiError::unauthorized();
  auto envelope = read_envelope(body, [](const nlohmann::json&, const strict_json::Context&) { return Status{}; });
  if (!envelope || envelope->errors.empty()) return CfApiError::bad_status(static_cast<std::uint16_t>(status), body);
  return CfApiError::api(envelope->errors.front().code, envelope->errors.front().message);
}

}  // namespace

// The bool says whether a non-null result arrived, so a caller can tell an empty success from one
// that filled its target.
CfResult<bool> cf_api_call(const CfApiClient& client, std::string_view method, std::string_view path,
                           const CfBody& body, const PayloadReader& read) {
  const std::string url = cf_api_url(client, path);
  for (int attempt = 1;; ++attempt) {
    auto response = send(build_request(client, method, url, body));
    if (!response) {
      if (attempt == kAttempts) return std::unexpected(CfApiError::network(response.error()));
      pause(client, attempt);
      continue;
    }
    const int status = response->status;
    // Another try with the same token would be refused again, so these return before the retry
    // logic.
    if (status == 401 || status == 403) return std::unexpected(refused(status, url, response->body));
    const bool retryable = status == 429 || status >= 500;
    const bool may_retry = retryable && attempt < kAttempts;
    // The reader runs inside the loop. If it rejects the payload of a 429 or 5xx reply, it may be
    // called again for the next attempt and must cope with a target it has partly filled.
    auto envelope = read_envelope(response->body, read);
    if (!envelope) {
      if (may_retry) {
        pause(client, attempt);
        continue;
      }
      return std::unexpected(CfApiError::bad_status(
          static_cast<std::uint16_t>(status),
          fmt::format("[unparseable: {}] {}", envelope.error(), cut_at_char_boundary(response->body, 600))));
    }
    // The envelope decides here, not the HTTP status: both the flag and an empty error list are
    // required.
    if (envelope->success && envelope->errors.empty()) return envelope->has_result;
    if (may_retry) {
      pause(client, attempt);
      continue;
    }
    if (envelope->errors.empty()) return std::unexpected(CfApiError::other("Cloudflare reported failure without details"));
    // Reports just the first error, whose code is what `map_api_code` compares.
    return std::unexpected(CfApiError::api(envelope->errors.front().code, envelope->errors.front().message));
  }
}

}  // namespace quorvane::cloud
