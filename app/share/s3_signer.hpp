#pragma once
// Signs S3 object requests with AWS Signature Version 4, path-style (the bucket is the first
// path segment, never part of the host name). A pure function of its inputs and the time, so the
// same request signed twice at the same second gives the same headers.
//
// Three headers are signed, always in this order: host, x-amz-content-sha256, x-amz-date. The
// query string is always empty (no request here carries one) and the content type is not signed.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::share {

struct S3Credentials {
  std::string endpoint;  // "https://host[/...]" as stored; trailing "/" are ignored
  std::string bucket;
  std::string access_key_id;
  std::string secret_access_key;
  std::string region;  // from s3_signing_region
};

struct SignedS3Request {
  std::string url;   // endpoint base + canonical URI
  std::string host;  // the signed Host value, sent as the Host header
  // In sending order: x-amz-content-sha256, x-amz-date, authorization.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Keeps A-Z, a-z, 0-9, "-", ".", "_" and "~"; every other byte (including "/") becomes "%XX".
std::string s3_uri_encode(std::string_view bytes);

// "s3.<region>.backblazeb2.com" signs for <region> when <region> is non-empty and holds no ".";
// every other host (Cloudflare R2 included) signs for "auto".
std::string s3_signing_region(std::string_view endpoint);

// The lower-case hex SHA-256 of empty input: the payload hash of HEAD and DELETE.
std::string_view empty_payload_hash();

// `payload_hash` is the lower-case hex SHA-256 of the body that will be sent.
SignedS3Request sign_s3_request(const S3Credentials& credentials, std::string_view method, std::string_view key,
                                std::string_view payload_hash, std::chrono::system_clock::time_point now);

}  // namespace quorvane::share
