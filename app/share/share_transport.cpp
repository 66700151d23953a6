#include "share/share_transport.hpp"

#include <fmt/format.h>

#include "runtime/digest.hpp"
#include "runtime/text.hpp"
#include "share/share_objects.hpp"
#include "share/share_settings.hpp"

namespace quorvane::share {
namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kUserAgent = "quorvane/0.1";

bool success(int status) { return status >= 200 && status < 300; }

std::string body_text(const HttpResponse& response) {
  return is_valid_utf8(response.body) ? response.body : std::string();
}

// Which dialect's words an error takes.
enum class Dialect { Worker, S3 };

std::string_view dialect_name(Dialect dialect) { return dialect == Dialect::Worker ? "Worker" : "R2"; }

core::CoreError http_error(Dialect dialect, std::string_view method, std::string_view key,
                           const HttpResponse& response) {
  return transport_error(
      fmt::format("{} {} {} failed ({}): {}", dialect_name(dialect), method, key, response.status, body_text(response)));
}

core::CoreError request_error(Dialect dialect, std::string_view method, std::string_view key,
                              std::string_view description) {
  return transport_error(fmt::format("{} {} {} request failed: {}", dialect_name(dialect), method, key, description));
}

// What a 404 answer means for an operation.
enum class On404 { Error, Success };

// Sends one object request: a response outside 2xx (and not an accepted 404) is an error.
core::CoreResult<int> exchange(Dialect dialect, const HttpRequest& request, std::string_view key, On404 on_404) {
  auto response = send(request);
  if (!response) return core::core_fail(request_error(dialect, request.method, key, response.error()));
  if (success(response->status)) return response->status;
  if (response->status == 404 && on_404 == On404::Success) return 404;
  return core::core_fail(http_error(dialect, request.method, key, *response));
}

HttpRequest object_request(const ShareTransport& transport, std::string method, std::string_view key,
                           std::string_view body, std::optional<std::string_view> content_type) {
  HttpRequest request;
  if (const auto* worker = std::get_if<WorkerTransport>(&transport)) {
    request = worker_request(*worker, std::move(method), key, content_type);
  } else {
    std::string hash = body.empty() ? std::string(empty_payload_hash()) : sha256_hex(body);
    request = s3_signed_request(std::get<S3Transport>(transport), std::move(method), key, hash, content_type,
                                std::chrono::system_clock::now());
  }
  request.body = std::string(body);
  // libcurl sends no length for a PUT without a body; S3 refuses a PUT without one.
  if (request.method == "PUT" && body.empty()) request.headers.add("content-length", "0");
  return request;
}

Dialect dialect_of(const ShareTransport& transport) {
  return std::holds_alternative<WorkerTransport>(transport) ? Dialect::Worker : Dialect::S3;
}

// Set: stored and not only white space.
bool setting_is_set(core::Store& store, std::string_view key) {
  auto value = read_share_setting(store, key);
  return value && *value && !trim_ascii(**value).empty();
}

template <class Keys>
bool all_set(core::Store& store, const Keys& keys) {
  for (auto key : keys) {
    if (!setting_is_set(store, key)) return false;
  }
  return true;
}

// Every setting of `keys` is set; a read error ends the check with that error. The plain
// settings are looked at first, so a set that is plainly incomplete never asks the keyring.
template <class Keys>
core::CoreResult<bool> all_set_checked(core::Store& store, const Keys& keys) {
  for (bool secrets : {false, true}) {
    for (auto key : keys) {
      if (is_secret_setting(key) != secrets) continue;
      auto value = read_share_setting(store, key);
      if (!value) return core::core_fail(value.error());
      if (!*value || trim_ascii(**value).empty()) return false;
    }
  }
  return true;
}

constexpr std::string_view kWorkerKeys[] = {"worker_url", "worker_token", "r2_public_base_url"};
constexpr std::string_view kS3Keys[] = {"r2_endpoint", "r2_bucket", "r2_access_key_id",
                                                              "r2_secret_access_key", "r2_public_base_url"};

}  // namespace

bool share_configured(core::Store& store) {
  return all_set(store, kWorkerKeys) || all_set(store, kS3Keys);
}

core::CoreResult<bool> share_configuration(core::Store& store) {
  auto worker = all_set_checked(store, kWorkerKeys);
  if (!worker || *worker) return worker;
  return all_set_checked(store, kS3Keys);
}

core::CoreResult<ShareTransport> load_share_transport(core::Store& store) {
  std::string worker_values[3];
  bool worker_complete = true;
  for (int i = 0; i < 3; ++i) {
    auto value = read_share_setting(store, kWorkerKeys[i]);
    if (!value) return core::core_fail(value.error());
    worker_values[i] = value->value_or("");
    worker_complete = worker_complete && !trim_ascii(worker_values[i]).empty();
  }
  if (worker_complete) {
    auto transport = worker_transport_new(worker_values[0], worker_values[1]);
    if (!transport) return core::core_fail(transport.error());
    return ShareTransport(std::move(*transport));
  }
  if (!all_set(store, kS3Keys)) {
    return core::core_fail(
        transport_error("Sharing not configured — connect Cloudflare (or add R2 credentials) in Settings"));
  }
  std::vector<std::string> values;
  for (auto key : kS3Keys) {
    auto value = read_share_setting(store, key);
    if (!value) return core::core_fail(value.error());
    if (!*value || trim_ascii(**value).empty()) {
      return core::core_fail(
          transport_error("R2 not configured — add your Cloudflare R2 credentials in Settings"));
    }
    values.push_back(std::move(**value));
  }
  auto transport = s3_transport_new(values[0], values[1], values[2], values[3], values[4]);
  if (!transport) return core::core_fail(transport.error());
  return ShareTransport(std::move(*transport));
}

core::CoreResult<WorkerTransport> worker_transport_new(std::string url, std::string token) {
  if (!url.starts_with(kHttps)) return core::core_fail(transport_error("Worker URL must be https://, got: " + url));
  return WorkerTransport{std::move(url), std::move(token)};
}

core::CoreResult<S3Transport> s3_transport_new(std::string endpoint, std::string bucket, std::string access_key_id,
                                               std::string secret_access_key, std::string public_base_url) {
  for (auto [label, value] : {std::pair<std::string_view, const std::string*>{"R2 endpoint", &endpoint},
                              {"R2 public base URL", &public_base_url}}) {
    if (!value->starts_with(kHttps)) {
      return core::core_fail(transport_error(fmt::format("{} must be https://, got: {}", label, *value)));
    }
  }
  // Requests are signed for "/<bucket>/<key>"; a path after the host would be sent but not signed.
  std::string_view after_scheme = strip_trailing_slashes(endpoint).substr(kHttps.size());
  if (after_scheme.find('/') != std::string_view::npos) {
    return core::core_fail(transport_error("R2 endpoint must not have a path after its host, got: " + endpoint));
  }
  S3Transport transport;
  transport.credentials.region = s3_signing_region(endpoint);
  transport.credentials.endpoint = std::move(endpoint);
  transport.credentials.bucket = std::move(bucket);
  transport.credentials.access_key_id = std::move(access_key_id);
  transport.credentials.secret_access_key = std::move(secret_access_key);
  transport.public_base_url = std::move(public_base_url);
  return transport;
}

HttpRequest share_http_request(std::string method, std::string url) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.connect_timeout = std::chrono::seconds(30);
  request.low_speed_bytes = 1;
  request.low_speed_time = std::chrono::seconds(60);
  request.follow_redirects = false;
  return request;
}

std::string worker_upload_url(const WorkerTransport& transport, std::string_view key) {
  return fmt::format("{}/upload/{}", strip_trailing_slashes(transport.url), url_encoded_key(key));
}

namespace {

HttpRequest worker_base_request(const WorkerTransport& transport, std::string method, std::string url,
                                std::optional<std::string_view> content_type) {
  HttpRequest request = share_http_request(std::move(method), std::move(url));
  request.headers.add("user-agent", std::string(kUserAgent));
  request.headers.add("authorization", "Bearer " + transport.token);
  if (content_type) request.headers.add("content-type", std::string(*content_type));
  return request;
}

}  // namespace

HttpRequest worker_request(const WorkerTransport& transport, std::string method, std::string_view key,
                           std::optional<std::string_view> content_type) {
  return worker_base_request(transport, std::move(method), worker_upload_url(transport, key), content_type);
}

HttpRequest worker_mpu_request(const WorkerTransport& transport, std::string method, std::string_view key,
                               std::string_view query, std::optional<std::string_view> upload_id,
                               std::optional<std::string_view> content_type) {
  std::string url = fmt::format("{}/mpu/{}?{}", strip_trailing_slashes(transport.url), url_encoded_key(key), query);
  HttpRequest request = worker_base_request(transport, std::move(method), std::move(url), content_type);
  if (upload_id) request.headers.add("x-upload-id", std::string(*upload_id));
  return request;
}

HttpRequest s3_signed_request(const S3Transport& transport, std::string method, std::string_view key,
                              std::string_view payload_hash, std::optional<std::string_view> content_type,
                              std::chrono::system_clock::time_point now) {
  SignedS3Request signed_request = sign_s3_request(transport.credentials, method, key, payload_hash, now);
  HttpRequest request = share_http_request(std::move(method), std::move(signed_request.url));
  // The Host header must be the signed one byte for byte.
  request.headers.add("host", signed_request.host);
  for (auto& [name, value] : signed_request.headers) request.headers.add(std::move(name), std::move(value));
  if (content_type) request.headers.add("content-type", std::string(*content_type));
  return request;
}

core::CoreError worker_http_error(std::string_view method, std::string_view key, const HttpResponse& response) {
  return http_error(Dialect::Worker, method, key, response);
}
core::CoreError s3_http_error(std::string_view method, std::string_view key, const HttpResponse& response) {
  return http_error(Dialect::S3, method, key, response);
}
core::CoreError worker_request_error(std::string_view method, std::string_view key, std::string_view description) {
  return request_error(Dialect::Worker, method, key, description);
}
core::CoreError s3_request_error(std::string_view method, std::string_view key, std::string_view description) {
  return request_error(Dialect::S3, method, key, description);
}

core::CoreStatus put_object(const ShareTransport& transport, std::string_view key, std::string_view bytes,
                            std::string_view content_type) {
  auto done = exchange(dialect_of(transport), object_request(transport, "PUT", key, bytes, content_type), key,
                       On404::Error);
  if (!done) return core::core_fail(done.error());
  return {};
}

core::CoreStatus delete_object(const ShareTransport& transport, std::string_view key) {
  auto done = exchange(dialect_of(transport), object_request(transport, "DELETE", key, {}, std::nullopt), key,
                       On404::Success);
  if (!done) return core::core_fail(done.error());
  return {};
}

core::CoreResult<bool> head_object(const ShareTransport& transport, std::string_view key) {
  auto status = exchange(dialect_of(transport), object_request(transport, "HEAD", key, {}, std::nullopt), key,
                         On404::Success);
  if (!status) return core::core_fail(status.error());
  return *status != 404;
}

}  // namespace quorvane::share
