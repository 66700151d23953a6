#pragma once
// The Backblaze B2 native API (v4) client of the B2 onboarding: authorize a key, find a bucket,
// create the public share bucket, set its CORS rule. One request routine with up to 3 attempts
// (pauses n*n*800 ms; transport failures, 429 and 5xx are retried), 60 s per attempt, and one
// log line for a refused call. The key and the session token never appear in a text or a log.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"

namespace quorvane::cloud {

struct B2Error {
  enum class Kind { Network, Unauthorized, Api, Http };
  Kind kind = Kind::Http;
  std::string code;          // Api
  std::string message;       // Network: the client's text; Api: message; Http: text
  std::uint16_t status = 0;  // Api, Http
  std::string text() const;
};

struct B2SetupError {
  enum class Kind { B2, Key, NoPayment, SmokeTest, SaveFailed };
  Kind kind = Kind::Key;
  B2Error b2;
  std::string message;
  static B2SetupError from(B2Error error) { return {Kind::B2, std::move(error), {}}; }
  static B2SetupError of(Kind kind, std::string message) { return {kind, {}, std::move(message)}; }
  // The B2 text; the message; "storage check failed: {}"; "couldn't save your settings: {}".
  std::string text() const;
};

template <class T>
using B2Result = std::expected<T, B2SetupError>;

struct B2Session {
  std::string account_id;
  std::string authorization_token;
  std::string api_url;
  std::string download_url;
  std::string s3_api_url;
  std::vector<std::string> capabilities;
  std::optional<std::string> name_prefix;
  std::optional<std::vector<std::string>> allowed_buckets;
};

struct B2Bucket {
  std::string bucket_name;
  std::string bucket_id;
};

// What B2 makes of a refused call's status and body.
B2Error parse_b2_error(int status, std::string_view body);

class B2Client {
 public:
  // `api_base` is the public origin of the B2 API; pauses sleep on `clock`.
  B2Client(std::string api_base, Clock& clock) : api_base_(std::move(api_base)), clock_(clock) {}

  B2Result<B2Session> authorize(std::string_view key_id, std::string_view application_key);
  // SaveFailed "authorize must run first" before a successful authorize.
  B2Result<B2Session> session() const;
  B2Result<std::optional<B2Bucket>> find_bucket(std::string_view name);
  // The bucket as a public bucket (found, or created; a failed create looks once more).
  B2Result<B2Bucket> create_share_bucket(std::string_view name);
  // GET and HEAD from the share page's origin.
  B2Result<void> set_share_cors(std::string_view name, std::string_view share_page_url);

 private:
  std::string api_base_;
  Clock& clock_;
  mutable std::mutex mutex_;
  std::optional<B2Session> session_;
};

}  // namespace quorvane::cloud
