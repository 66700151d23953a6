/*
 * Turns a bucket, key, method and payload hash into a request URL, host and signed headers.
 * sign_s3_request builds the canonical text from the encoded path and the trimmed host, hashes it,
 * and signs the result with a key derived from the secret. The region it signs for comes in with
 * the credentials; s3_signing_region works that out from the same endpoint_host helper. There is
 * no shared state, so calls may run in parallel.
 */
#include "share/s3_signer.hpp"

#include <ctime>

#include <fmt/format.h>

#include "runtime/digest.hpp"
#include "runtime/text.hpp"
#include "share/share_objects.hpp"

namespace quorvane::share {
namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kBackblazeS3Domain = ".backblazeb2.com";

// The endpoint without its scheme, up to the first "/".
std::string_view endpoint_host(std::string_view endpoint) {
  std::string_view rest = endpoint.starts_with(kHttps) ? endpoint.substr(kHttps.size()) : endpoint;
  return rest.substr(0, rest.find('/'));
}

// The format ends in a literal "Z", so the time must be broken down as UTC, not local time. The
// text is 16 characters plus the terminator, which fits the 20-byte buffer.
std::string amz_date(std::chrono::system_clock::time_point now) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[20];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &utc);
  return buffer;
}

}  // namespace

std::string s3_uri_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // The unsigned type keeps bytes from 0x80 up positive, so each gives exactly two hex digits: the
  // bytes C3 A9 become "%C3%A9".
  for (unsigned char c : bytes) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string s3_signing_region(std::string_view endpoint) {
  std::string_view host = endpoint_host(endpoint);
  // The strict length test leaves at least one character for the region and keeps the subtraction
  // below from wrapping. "s3.backblazeb2.com" has 18 characters, not more than 3 + 16, so it signs
  // for "auto" although both affixes match by sharing a dot.
  if (host.size() > 3 + kBackblazeS3Domain.size() && host.starts_with("s3.") && host.ends_with(kBackblazeS3Domain)) {
    std::string_view region = host.substr(3, host.size() - 3 - kBackblazeS3Domain.size());
    if (region.find('.') == std::string_view::npos) return std::string(region);
  }
  return "auto";
}

std::string_view empty_payload_hash() { return "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"; }

SignedS3Request sign_s3_request(const S3Credentials& credentials, std::string_view method, std::string_view key,
                                std::string_view payload_hash, std::chrono::system_clock::time_point now) {
  std::string_view base = strip_trailing_slashes(credentials.endpoint);
  std::string host(trim_ascii(endpoint_host(base)));
  std::string canonical_uri = "/" + s3_uri_encode(credentials.bucket) + "/" + s3_uri_encode(key);
  std::string date = amz_date(now);
  // A view into `date`, which must stay alive and unchanged while the scope and the key are built.
  std::string_view date_stamp = std::string_view(date).substr(0, 8);
  std::string scope = fmt::format("{}/{}/s3/aws4_request", date_stamp, credentials.region);
  std::string hash(trim_ascii(payload_hash));

  constexpr std::string_view signed_headers = "host;x-amz-content-sha256;x-amz-date";
  // The empty line after the URI is the empty query string, and the one after the headers ends the
  // header block. Header lines must follow the order in signed_headers.
  std::string canonical_request = fmt::format("{}\n{}\n\nhost:{}\nx-amz-content-sha256:{}\nx-amz-date:{}\n\n{}\n{}",
                                              method, canonical_uri, host, hash, date, signed_headers, hash);
  std::string string_to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", date, scope, sha256_hex(canonical_request));

  // Each step keys the next: date, region, service, terminator. These must be the same values as
  // in `scope`, or the server derives another key and rejects the signature.
  Sha256Digest signing_key = hmac_sha256("AWS4" + credentials.secret_access_key, date_stamp);
  signing_key = hmac_sha256(digest_bytes(signing_key), credentials.region);
  signing_key = hmac_sha256(digest_bytes(signing_key), "s3");
  signing_key = hmac_sha256(digest_bytes(signing_key), "aws4_request");
  std::string signature = lower_hex(hmac_sha256(digest_bytes(signing_key), string_to_sign));

  SignedS3Request out;
  // Reuses the signed path, so the bytes sent are not encoded a second time.
  out.url = std::string(base) + canonical_uri;
  out.host = host;
  out.headers = {
      {"x-amz-content-sha256", hash},
      {"x-amz-date", date},
      {"authorization", fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                    credentials.access_key_id, scope, signed_headers, signature)},
  };
  return out;
}

}  // namespace quorvane::share
