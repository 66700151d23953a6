/*
 * Tries out storage settings by uploading a small object and fetching it from its public address.
 * Both entry points build a transport, put the object, call read_back and delete the object before
 * they judge the read, so a failed read still leads to a delete attempt. The delete's own result
 * is dropped and can't change the outcome. The Worker form retries its upload and reports a
 * ProvisionError, while the S3 form uploads once and reports plain text.
 */
#include "cloud/storage_smoke.hpp"

#include <fmt/format.h>

#include "cloud/cloud_text.hpp"
#include "runtime/http_client.hpp"
#include "share/share_objects.hpp"
#include "share/share_transport.hpp"

namespace quorvane::cloud {

namespace {

// Ten attempts have nine pauses between them, so a failing upload asks for 9 x 4 = 36 s of sleep
// on top of its requests.
constexpr int kUploadAttempts = 10;
constexpr auto kUploadPause = std::chrono::seconds(4);
constexpr int kReadAttempts = 5;
constexpr auto kReadPause = std::chrono::seconds(2);

// Up to five anonymous reads; empty on success, else the last attempt's text.
std::string read_back(std::string_view public_base_url, Clock& clock) {
  HttpRequest request;
  request.url = share::public_object_url(public_base_url, kSmokeKey);
  request.connect_timeout = std::chrono::seconds(30);
  request.total_timeout = std::chrono::seconds(60);
  request.follow_redirects = true;
  request.redirect_https_only = true;
  // Each failure text below starts with fixed words, so this is never empty after a failed loop;
  // the callers depend on that, as they take empty for success.
  std::string last;
  for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
    auto response = send(request);
    if (!response) {
      last = fmt::format("public GET failed: {}", response.error());
    } else if (response->status >= 400) {
      last = fmt::format("public GET failed: HTTP status {} for url ({})", response->status, request.url);
    } else if (response->body == kSmokeBody) {
      return {};
    } else {
      // Only the start of the body is quoted, which keeps a large error page out of the message.
      last = fmt::format("unexpected body: {}", first_chars(response->body, 80));
    }
    // No pause follows the last attempt, so five reads sleep 4 x 2 = 8 s.
    if (attempt != kReadAttempts) clock.sleep_for(kReadPause, {});
  }
  return last;
}

}  // namespace

ProvisionResult<void> run_worker_smoke_test(std::string_view worker_url, std::string_view token,
                                            std::string_view public_base_url, Clock& clock) {
  auto transport = share::worker_transport_new(std::string(worker_url), std::string(token));
  if (!transport) return std::unexpected(ProvisionError::step_failed(transport.error().text()));
  const share::ShareTransport through_worker = *transport;
  std::string upload_error;
  for (int attempt = 1; attempt <= kUploadAttempts; ++attempt) {
    auto put = share::put_object(through_worker, kSmokeKey, kSmokeBody, kSmokeType);
    if (put) {
      // A success must wipe the text of earlier tries, because the check after the loop takes any
      // text as failure: a refusal on try 1 and a success on try 2 must end with "".
      upload_error.clear();
      break;
    }
    upload_error = put.error().text();
    if (attempt != kUploadAttempts) clock.sleep_for(kUploadPause, {});
  }
  // Returns before the read and the delete, since no upload was accepted.
  if (!upload_error.empty()) return std::unexpected(ProvisionError::step_failed(upload_error));
  std::string read_error = read_back(public_base_url, clock);
  (void)share::delete_object(through_worker, kSmokeKey);
  if (!read_error.empty()) {
    return std::unexpected(ProvisionError::step_failed(fmt::format(
        "the Worker accepted the upload, but the public share URL didn't serve the test file back ({})", read_error)));
  }
  return {};
}

Status run_storage_smoke_test(std::string_view endpoint, std::string_view bucket, std::string_view access_key_id,
                              std::string_view secret_access_key, std::string_view public_base_url, Clock& clock) {
  auto transport = share::s3_transport_new(std::string(endpoint), std::string(bucket), std::string(access_key_id),
                                           std::string(secret_access_key), std::string(public_base_url));
  if (!transport) return fail(transport.error().text());
  const share::ShareTransport through_s3 = *transport;
  if (auto put = share::put_object(through_s3, kSmokeKey, kSmokeBody, kSmokeType); !put) return fail(put.error().text());
  std::string read_error = read_back(public_base_url, clock);
  (void)share::delete_object(through_s3, kSmokeKey);
  if (!read_error.empty()) {
    return fail(share::transport_error(fmt::format(
                                           "storage accepted the upload, but the public share URL didn't serve the "
                                           "test file back ({})",
                                           read_error))
                    .text());
  }
  return {};
}

}  // namespace quorvane::cloud
