/*
 * Talks to the Backblaze B2 native API with strictly decoded JSON replies. `authorize` exchanges
 * the key pair for a session, which the client keeps under its mutex; the bucket calls take a copy
 * of it for the API address, account id and token, so `authorize` has to succeed before them.
 * Requests go through one retrying routine, and what it finally cannot complete becomes a
 * `B2Error`, wrapped as a `B2SetupError` for the caller. The record types at the top mirror just
 * the reply fields that are used here.
 */
#include "cloud/b2_api.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cloud/cloud_text.hpp"
#include "runtime/digest.hpp"
#include "runtime/http_client.hpp"
#include "runtime/log.hpp"
#include "runtime/strict_json.hpp"
#include "runtime/text.hpp"

namespace quorvane::cloud {

using logging::Area;

// `message` alone does not say where it came from, so each kind adds its own context. The trailing
// return covers a value outside the enum.
std::string B2Error::text() const {
  switch (kind) {
    case Kind::Network: return fmt::format("network problem talking to Backblaze: {}", message);
    case Kind::Unauthorized: return "Backblaze did not accept the key — check the keyID and applicationKey";
    case Kind::Api: return fmt::format("Backblaze error {}: {}", code, message);
    case Kind::Http: return fmt::format("Backblaze returned HTTP {}: {}", status, message);
  }
  return message;
}

std::string B2SetupError::text() const {
  switch (kind) {
    case Kind::B2: return b2.text();
    case Kind::Key:
    case Kind::NoPayment: return message;
    case Kind::SmokeTest: return fmt::format("storage check failed: {}", message);
    case Kind::SaveFailed: return fmt::format("couldn't save your settings: {}", message);
  }
  return message;
}

namespace {

struct AllowedBucket {
  std::string name;
};
const auto& record_reader(std::type_identity<AllowedBucket>) {
  static const auto reader =
      RecordReader<AllowedBucket>("AllowedBucket").field("name", &AllowedBucket::name, std::string());
  return reader;
}
// `buckets` and `namePrefix` are optional so that "no limit stated" stays distinct from an empty
// list or prefix. `authorize` carries that difference into the session, and the key checks rely on
// it.
struct Allowed {
  std::vector<std::string> capabilities;
  std::optional<std::vector<AllowedBucket>> buckets;
  std::optional<std::string> namePrefix;
};
const auto& record_reader(std::type_identity<Allowed>) {
  static const auto reader = RecordReader<Allowed>("Allowed")
                                 .field("capabilities", &Allowed::capabilities, std::vector<std::string>{})
                                 .field("buckets", &Allowed::buckets)
                                 .field("namePrefix", &Allowed::namePrefix);
  return reader;
}
// Three different addresses come back: `apiUrl` is the base for the later native calls,
// `downloadUrl` the base of public links, and `s3ApiUrl` the S3 endpoint. They depend on the
// account, so they are taken from the reply and not built from `api_base_`.
struct StorageApi {
  std::string apiUrl;
  std::string downloadUrl;
  std::string s3ApiUrl;
  std::optional<Allowed> allowed;
};
const auto& record_reader(std::type_identity<StorageApi>) {
  static const auto reader = RecordReader<StorageApi>("StorageApi")
                                 .field("apiUrl", &StorageApi::apiUrl)
                                 .field("downloadUrl", &StorageApi::downloadUrl)
                                 .field("s3ApiUrl", &StorageApi::s3ApiUrl)
                                 .field("allowed", &StorageApi::allowed);
  return reader;
}
struct ApiInfo {
  StorageApi storageApi;
};
const auto& record_reader(std::type_identity<ApiInfo>) {
  static const auto reader = RecordReader<ApiInfo>("ApiInfo").field("storageApi", &ApiInfo::storageApi);
  return reader;
}
struct Authorization {
  std::string accountId;
  std::string authorizationToken;
  ApiInfo apiInfo;
};
const auto& record_reader(std::type_identity<Authorization>) {
  static const auto reader = RecordReader<Authorization>("Authorization")
                                 .field("accountId", &Authorization::accountId)
                                 .field("authorizationToken", &Authorization::authorizationToken)
                                 .field("apiInfo", &Authorization::apiInfo);
  return reader;
}
struct Bucket {
  std::string bucketName;
  std::string bucketId;
};
const auto& record_reader(std::type_identity<Bucket>) {
  static const auto reader =
      RecordReader<Bucket>("Bucket").field("bucketName", &Bucket::bucketName).field("bucketId", &Bucket::bucketId);
  return reader;
}
struct BucketList {
  std::vector<Bucket> buckets;
};
// A reply without `buckets` reads as an empty list, which `find_bucket` reports as "not found" and
// not as an error.
const auto& record_reader(std::type_identity<BucketList>) {
  static const auto reader =
      RecordReader<BucketList>("BucketList").field("buckets", &BucketList::buckets, std::vector<Bucket>{});
  return reader;
}
// Both fields default to an empty string, so JSON without a `code` still decodes; `parse_b2_error`
// then treats the empty code as "not a B2 error body".
struct B2ErrorBody {
  std::string code;
  std::string message;
};
const auto& record_reader(std::type_identity<B2ErrorBody>) {
  static const auto reader = RecordReader<B2ErrorBody>("B2ErrorBody")
                                 .field("code", &B2ErrorBody::code, std::string())
                                 .field("message", &B2ErrorBody::message, std::string());
  return reader;
}

// Sends one call and decodes a 2xx body as `T`. The loop has no end condition of its own: on the
// third attempt no branch can `continue`, so it returns. At worst a call takes three timeouts of
// 60 s plus pauses of 0.8 s and 3.2 s, about 184 s, and blocks the calling thread meanwhile.
template <class T>
std::expected<T, B2Error> b2_api_request(Clock& clock, std::string_view operation, std::string_view method,
                                         const std::string& url, const std::string& authorization,
                                         const std::optional<nlohmann::json>& body) {
  for (int attempt = 1;; ++attempt) {
    HttpRequest request;
    request.method = std::string(method);
    request.url = url;
    request.total_timeout = std::chrono::seconds(60);
    request.headers.add("User-Agent", "quorvane/0.1");
    request.headers.add("Authorization", authorization);
    if (body) {
      request.headers.add("Content-Type", "application/json");
      request.body = body->dump();  // keys in ascending order
    }
    // Grows with the square of the attempt: 1*1*800 = 800 ms after the first, 2*2*800 = 3200 ms
    // after the second. The third attempt computes a value too but never sleeps on it.
    const auto backoff = std::chrono::milliseconds(attempt * attempt * 800);
    auto response = send(request);
    if (!response) {
      if (attempt <= 2) {
        clock.sleep_for(backoff, {});
        continue;
      }
      return std::unexpected(B2Error{B2Error::Kind::Network, {}, response.error(), 0});
    }
    const int status = response->status;
    if (status >= 200 && status <= 299) {
      // A 2xx body that does not decode is not retried, because the server has already acted on
      // the call. The error keeps the decoder's reason and up to 600 bytes of the body, cut so
      // that no UTF-8 character is split.
      auto record = read_strict<T>(response->body);
      if (!record) {
        return std::unexpected(B2Error{B2Error::Kind::Http, {},
                                       fmt::format("[unparseable: {}] {}", record.error(),
                                                   cut_at_char_boundary(response->body, 600)),
                                       static_cast<std::uint16_t>(status)});
      }
      return std::move(*record);
    }
    // Just throttling and server errors are worth another try. Other refusals, such as 400 or 401,
    // would get the same answer again and fall through at once.
    if ((status == 429 || status >= 500) && attempt <= 2) {
      clock.sleep_for(backoff, {});
      continue;
    }
    // Reached once per refused call, after the retries are used up, so a passing 503 leaves no
    // line here.
    logging::log(Area::App, "backblaze {} on {}: {}", status, operation, first_chars(response->body, 400));
    return std::unexpected(parse_b2_error(status, response->body));
  }
}

constexpr const char* kShareCorsRuleName = "quorvaneShareViewer";

}  // namespace

// Sorts a refusal into three kinds. `Api` needs a body with a non-empty `code`, which callers can
// compare; `Unauthorized` drops code and text because its message is fixed; `Http` keeps the raw
// body. For example, a 502 with an HTML page becomes `Http` with that page as its message.
B2Error parse_b2_error(int status, std::string_view body) {
  auto parsed = read_strict<B2ErrorBody>(body);
  const auto code = static_cast<std::uint16_t>(status);
  // With no code to consult, a 401 can only be read as a refused key.
  if (!parsed || parsed->code.empty()) {
    if (status == 401) return {B2Error::Kind::Unauthorized, {}, {}, code};
    return {B2Error::Kind::Http, {}, std::string(body), code};
  }
  // A 401 with some other code stays `Api`, so its code and message still reach the user instead
  // of the advice to check the key.
  if (status == 401 &&
      (parsed->code == "unauthorized" || parsed->code == "expired_auth_token" || parsed->code == "bad_auth_token")) {
    return {B2Error::Kind::Unauthorized, {}, {}, code};
  }
  return {B2Error::Kind::Api, parsed->code, parsed->message, code};
}

// Only this call uses HTTP Basic, with "keyID:applicationKey" in base64. The later calls send the
// returned token as the whole Authorization value, without a scheme word.
B2Result<B2Session> B2Client::authorize(std::string_view key_id, std::string_view application_key) {
  const std::string basic = "Basic " + base64(std::string(key_id) + ":" + std::string(application_key));
  static const std::optional<nlohmann::json> kNoBody;
  auto reply = b2_api_request<Authorization>(clock_, "b2_authorize_account", "GET",
                                             api_base_ + "/b2api/v4/b2_authorize_account", basic, kNoBody);
  if (!reply) return std::unexpected(B2SetupError::from(reply.error()));
  const StorageApi& api = reply->apiInfo.storageApi;
  // The last three members start empty and are filled only if the reply has an `allowed` block.
  // Without one the capabilities stay empty, and a check for required capabilities then fails.
  B2Session session{reply->accountId, reply->authorizationToken, api.apiUrl, api.downloadUrl, api.s3ApiUrl, {}, {}, {}};
  if (api.allowed) {
    session.capabilities = api.allowed->capabilities;
    session.name_prefix = api.allowed->namePrefix;
    if (api.allowed->buckets) {
      std::vector<std::string> names;
      for (const auto& bucket : *api.allowed->buckets) names.push_back(bucket.name);
      session.allowed_buckets = std::move(names);
    }
  }
  // The lock is taken after the network call, so a slow request does not hold up `session()`. A
  // failed `authorize` has returned by now and leaves an earlier session in place.
  std::lock_guard lock(mutex_);
  session_ = session;
  return session;
}

// Returns a copy, so a caller can go on with its calls without the lock even if another
// `authorize` replaces the session.
B2Result<B2Session> B2Client::session() const {
  std::lock_guard lock(mutex_);
  if (!session_) return std::unexpected(B2SetupError::of(B2SetupError::Kind::SaveFailed, "authorize must run first"));
  return *session_;
}

// A missing bucket is a success holding an empty optional; an error means the lookup itself
// failed. Callers must test both levels.
B2Result<std::optional<B2Bucket>> B2Client::find_bucket(std::string_view name) {
  auto session = this->session();
  if (!session) return std::unexpected(session.error());
  auto listed = b2_api_request<BucketList>(
      clock_, "b2_list_buckets", "POST", session->api_url + "/b2api/v4/b2_list_buckets", session->authorization_token,
      nlohmann::json{{"accountId", session->account_id}, {"bucketName", std::string(name)}});
  if (!listed) return std::unexpected(B2SetupError::from(listed.error()));
  for (const auto& bucket : listed->buckets) {
    // The name is already sent as a filter, but the exact comparison here decides, so an
    // unexpected entry is never taken for the bucket.
    if (bucket.bucketName == name) return B2Bucket{bucket.bucketName, bucket.bucketId};
  }
  return std::optional<B2Bucket>{};
}

// Looks before creating, so repeated runs end up with the same bucket and its id.
B2Result<B2Bucket> B2Client::create_share_bucket(std::string_view name) {
  auto session = this->session();
  if (!session) return std::unexpected(session.error());
  auto found = find_bucket(name);
  if (!found) return std::unexpected(found.error());
  if (*found) return **found;
  // Hidden file versions are deleted after one day; the null means that files are not hidden
  // because of their age, so shares do not expire through this rule.
  nlohmann::json rule = {{"daysFromHidingToDeleting", 1}, {"daysFromUploadingToHiding", nullptr}, {"fileNamePrefix", ""}};
  auto created = b2_api_request<Bucket>(clock_, "b2_create_bucket", "POST",
                                        session->api_url + "/b2api/v4/b2_create_bucket", session->authorization_token,
                                        nlohmann::json{{"accountId", session->account_id},
                                                       {"bucketName", std::string(name)},
                                                       {"bucketType", "allPublic"},
                                                       {"lifecycleRules", nlohmann::json::array({rule})}});
  if (created) return B2Bucket{created->bucketName, created->bucketId};
  // Made in the meantime (by another run, or an earlier attempt whose answer was lost)?
  auto again = find_bucket(name);
  // If this lookup fails or finds nothing, the error of the create call is returned, since that
  // one tells why there is no bucket.
  if (again && *again) return **again;
  return std::unexpected(B2SetupError::from(created.error()));
}

// The update call needs the bucket's id, which the client does not store, so it is looked up by
// name first.
B2Result<void> B2Client::set_share_cors(std::string_view name, std::string_view share_page_url) {
  auto session = this->session();
  if (!session) return std::unexpected(session.error());
  auto found = find_bucket(name);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(B2SetupError::of(B2SetupError::Kind::SaveFailed, fmt::format("bucket {} vanished", name)));
  // A browser's Origin header has no trailing slash, so one left at the end of the setting would
  // keep the rule from matching.
  const std::string origin(without_trailing_slashes(trim_ascii(share_page_url)));
  // The page may send `range` to fetch parts of a file, and the exposed headers let its script
  // read the size, the part received and the etag. Browsers may cache the preflight answer for
  // 3600 s, one hour.
  nlohmann::json rule = {{"allowedHeaders", {"range"}},
                         {"allowedOperations", {"b2_download_file_by_id", "b2_download_file_by_name"}},
                         {"allowedOrigins", {origin}},
                         {"corsRuleName", kShareCorsRuleName},
                         {"exposeHeaders", {"content-length", "content-range", "etag"}},
                         {"maxAgeSeconds", 3600}};
  // Decoded as plain JSON because only success matters; nothing in the reply is used.
  auto updated = b2_api_request<nlohmann::json>(
      clock_, "b2_update_bucket", "POST", session->api_url + "/b2api/v4/b2_update_bucket", session->authorization_token,
      nlohmann::json{{"accountId", session->account_id},
                     {"bucketId", (*found)->bucket_id},
                     {"corsRules", nlohmann::json::array({rule})}});
  if (!updated) return std::unexpected(B2SetupError::from(updated.error()));
  return {};
}

}  // namespace quorvane::cloud
