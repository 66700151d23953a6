#pragma once
// The share transport: puts, looks up and deletes single objects in the user's share bucket,
// either through the user's share Worker (bearer token) or through the bucket's S3 API (signed
// requests, see s3_signer.hpp). A transport value is built fresh for each share operation and
// dropped after it; nothing is cached, and values are independent across threads.
//
// One request per operation, never retried, and never redirected: a redirect would hand the
// token or the signed request to another host, so a 3xx answer is a failure like any other
// status outside 2xx. Every failure is a CoreError of the Transport kind ("sync transport: ...").
// The token and the secret access key never appear in an error text.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/core_error.hpp"
#include "core/store.hpp"
#include "runtime/http_client.hpp"
#include "share/s3_signer.hpp"

namespace quorvane::share {

struct WorkerTransport {
  std::string url;    // as stored; begins with "https://"
  std::string token;  // sent as "Bearer " + token
};

struct S3Transport {
  S3Credentials credentials;
  std::string public_base_url;
};

using ShareTransport = std::variant<WorkerTransport, S3Transport>;

// Configured when worker_url, worker_token and r2_public_base_url are all non-blank, or else
// when the five S3 settings are. Never fails: a setting that can't be read counts as unset.
bool share_configured(core::Store& store);
// The same question for callers that must not take an unreadable setting (a keyring that does
// not answer) for "not configured": the first read error is the answer.
core::CoreResult<bool> share_configuration(core::Store& store);
// The Worker transport when its three settings are set (S3 settings are then not consulted),
// else the S3 transport; built from the settings as they are now.
core::CoreResult<ShareTransport> load_share_transport(core::Store& store);

// Fails with "Worker URL must be https://, got: <url>".
core::CoreResult<WorkerTransport> worker_transport_new(std::string url, std::string token);
// Fails with "<label> must be https://, got: <value>" for the endpoint, then the public base URL.
core::CoreResult<S3Transport> s3_transport_new(std::string endpoint, std::string bucket, std::string access_key_id,
                                               std::string secret_access_key, std::string public_base_url);

// Any 2xx is success; a 404 is an error.
core::CoreStatus put_object(const ShareTransport& transport, std::string_view key, std::string_view bytes,
                            std::string_view content_type);
// Any 2xx or a 404 is success.
core::CoreStatus delete_object(const ShareTransport& transport, std::string_view key);
// Present on 2xx, absent on 404.
core::CoreResult<bool> head_object(const ShareTransport& transport, std::string_view key);

// Building blocks for uploads of media files.

// Connect limit 30 s, stall limit 60 s without a byte, no limit on the whole transfer.
HttpRequest share_http_request(std::string method, std::string url);

// <worker url without trailing "/">/upload/<key, url_encoded_key>
std::string worker_upload_url(const WorkerTransport& transport, std::string_view key);
// A request to the /upload/ route with user agent and bearer token; the caller sets the body.
HttpRequest worker_request(const WorkerTransport& transport, std::string method, std::string_view key,
                           std::optional<std::string_view> content_type);
// A request to the /mpu/ route: query is "action=create", "part=<n>", "action=complete" or
// "action=abort"; the upload id goes in the x-upload-id header, never the query.
HttpRequest worker_mpu_request(const WorkerTransport& transport, std::string method, std::string_view key,
                               std::string_view query, std::optional<std::string_view> upload_id,
                               std::optional<std::string_view> content_type);
// A signed S3 request for a body whose hash the caller gives; the caller sets the body.
HttpRequest s3_signed_request(const S3Transport& transport, std::string method, std::string_view key,
                              std::string_view payload_hash, std::optional<std::string_view> content_type,
                              std::chrono::system_clock::time_point now);

// "Worker <method> <key> failed (<status>): <body>" / "R2 ...": the body when it is UTF-8 text,
// else empty.
core::CoreError worker_http_error(std::string_view method, std::string_view key, const HttpResponse& response);
core::CoreError s3_http_error(std::string_view method, std::string_view key, const HttpResponse& response);
// "Worker <method> <key> request failed: <description>" / "R2 ...".
core::CoreError worker_request_error(std::string_view method, std::string_view key, std::string_view description);
core::CoreError s3_request_error(std::string_view method, std::string_view key, std::string_view description);

inline core::CoreError transport_error(std::string message) {
  return core::CoreError(core::CoreError::Kind::Transport, std::move(message));
}

}  // namespace quorvane::share
