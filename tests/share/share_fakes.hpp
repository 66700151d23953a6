#pragma once
// A TLS fake of the share bucket on 127.0.0.1, reached under real-looking host names through
// the HTTP client's host map and test CA. It answers three dialects: the Worker's /upload/<key>
// and /mpu/<key> routes (bearer checked when a token is set), S3's path-style /<bucket>/<key>
// (the payload hash checked against the body, as S3 does), and the bucket's public host, which
// serves objects by key to anyone. Bodies are streamed; large objects keep only their size and
// hash. Every request is recorded; canned answers, rules and a hook before each answer let a
// test inject failures or act while a request is in flight.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/digest.hpp"
#include "runtime/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace quorvane::testing {

struct SeenRequest {
  std::string method;
  std::string path;  // as sent, still percent-encoded
  httplib::Headers headers;
  std::string body;  // small bodies only
  std::uint64_t body_size = 0;

  std::string header(const std::string& name) const {
    auto found = headers.find(name);  // httplib compares names without case
    return found == headers.end() ? std::string() : found->second;
  }
  std::string host() const { return header("Host").substr(0, header("Host").find(':')); }
};

struct StoredObject {
  std::string bytes;  // empty for a large object (see kKeptBytes)
  std::string content_type;
  std::uint64_t size = 0;
  std::string sha256;
};

// A canned answer, instead of the fake's own.
struct CannedReply {
  int status = 500;
  std::string body;
  std::string location;  // a redirect target when set
};

class FakeBucket {
 public:
  static constexpr const char* kWorkerHost = "worker.share.test";
  static constexpr const char* kS3Host = "s3.share.test";
  static constexpr const char* kPublicHost = "pub.share.test";
  static constexpr std::uint64_t kKeptBytes = 8 << 20;

  FakeBucket() : certificates_(make_test_certificates(dir_.path(), {kWorkerHost, kS3Host, kPublicHost})),
                 server_(certificates_.cert_file.c_str(), certificates_.key_file.c_str()) {
    auto& s = server_.server();
    auto plain = [this](const httplib::Request& request, httplib::Response& response) { serve(request, response, nullptr); };
    auto streamed = [this](const httplib::Request& request, httplib::Response& response,
                           const httplib::ContentReader& reader) { serve(request, response, &reader); };
    s.Put(".*", streamed);
    s.Post(".*", streamed);
    s.Get(".*", plain);  // HEAD arrives here too
    s.Delete(".*", plain);
    int port = server_.start();
    set_http_overrides({.ca_file = certificates_.ca_file,
                        .routes = {{kWorkerHost, 443, "127.0.0.1", port},
                                   {kS3Host, 443, "127.0.0.1", port},
                                   {kPublicHost, 443, "127.0.0.1", port}}});
  }
  ~FakeBucket() {
    server_.stop();
    set_http_overrides({});
  }

  const TestCertificates& certificates() const { return certificates_; }
  int port() { return server_.port(); }

  // The bearer token the Worker dialect expects (none: not checked).
  void expect_token(std::string token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }
  // A Worker deployed before the multipart routes: /mpu/ answers 404.
  void without_multipart() {
    std::lock_guard lock(mutex_);
    multipart_ = false;
  }
  // The public host serves objects under this path prefix (B2's "file/<bucket>/").
  void public_prefix(std::string prefix) {
    std::lock_guard lock(mutex_);
    public_prefix_ = std::move(prefix);
  }
  void reply_next(CannedReply reply) {
    std::lock_guard lock(mutex_);
    canned_ = std::move(reply);
  }
  // Consulted for every request: a reply overrides the fake's own answer.
  void reply_when(std::function<std::optional<CannedReply>(const SeenRequest&)> rule) {
    std::lock_guard lock(mutex_);
    rule_ = std::move(rule);
  }
  // Runs before each answer, outside the fake's lock.
  void before_reply(std::function<void(const SeenRequest&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  void put(const std::string& key, std::string bytes, std::string type = "application/octet-stream") {
    std::lock_guard lock(mutex_);
    objects_[key] = {bytes, std::move(type), bytes.size(), sha256_hex(bytes)};
  }
  void erase(const std::string& key) {
    std::lock_guard lock(mutex_);
    objects_.erase(key);
  }
  std::optional<StoredObject> object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = objects_.find(key);
    if (found == objects_.end()) return std::nullopt;
    return found->second;
  }
  std::vector<std::string> keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [key, object] : objects_) out.push_back(key);
    return out;
  }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void forget_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }
  std::size_t open_uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_.size();
  }

 private:
  struct Upload {
    std::string key;
    std::string content_type;
    std::map<int, std::filesystem::path> parts;
  };

  static std::string decoded(const std::string& text) { return httplib::detail::decode_url(text, false); }

  // Reads the body into a file (for parts) or memory (small), hashing it on the way.
  static void take_body(const httplib::ContentReader* reader, SeenRequest& seen, std::string& sha,
                        const std::filesystem::path* to_file) {
    Sha256Stream digest;
    std::ofstream file;
    if (to_file) file.open(*to_file, std::ios::binary);
    if (reader) {
      (*reader)([&](const char* data, std::size_t length) {
        digest.update(std::string_view(data, length));
        if (to_file) file.write(data, static_cast<std::streamsize>(length));
        if (seen.body_size + length <= kKeptBytes) seen.body.append(data, length);
        seen.body_size += length;
        return true;
      });
    }
    if (seen.body_size > kKeptBytes) seen.body.clear();
    sha = lower_hex(digest.finish());
  }

  static void json_reply(httplib::Response& response, const nlohmann::json& value) {
    response.status = 200;
    response.set_content(value.dump(), "application/json");
  }

  void serve(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader* reader) {
    SeenRequest seen{request.method, request.target, request.headers, {}, 0};
    std::string sha;
    const bool mpu_part = request.method == "PUT" && request.path.starts_with("/mpu/");
    std::filesystem::path part_file;
    if (mpu_part) {
      std::lock_guard lock(mutex_);
      part_file = dir_.path() / ("part-" + std::to_string(++next_file_));
    }
    take_body(reader, seen, sha, mpu_part ? &part_file : nullptr);
    std::function<void(const SeenRequest&)> hook;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(seen);
      hook = hook_;
    }
    if (hook) hook(seen);
    std::lock_guard lock(mutex_);
    std::optional<CannedReply> canned = std::exchange(canned_, std::nullopt);
    if (!canned && rule_) canned = rule_(seen);
    if (canned) {
      response.status = canned->status;
      if (!canned->location.empty()) response.set_header("Location", canned->location);
      response.set_content(canned->body, "text/plain");
      return;
    }
    std::string host = seen.host();
    if (host == kWorkerHost) return serve_worker(request, response, seen, sha, part_file);
    if (host == kS3Host) return serve_s3(request, response, seen, sha);
    serve_public(request, response);
  }

  void store(const std::string& key, const SeenRequest& seen, const std::string& sha, const std::string& type) {
    objects_[key] = {seen.body_size <= kKeptBytes ? seen.body : std::string(), type, seen.body_size, sha};
  }

  void serve_worker(const httplib::Request& request, httplib::Response& response, const SeenRequest& seen,
                    const std::string& sha, const std::filesystem::path& part_file) {
    if (!token_.empty() && seen.header("Authorization") != "Bearer " + token_) {
      response.status = 401;
      response.set_content(R"({"ok":false,"error":"Unauthorized"})", "application/json");
      return;
    }
    if (request.path.starts_with("/upload/")) {
      std::string key = request.path.substr(8);
      if (request.method == "PUT") {
        store(key, seen, sha, seen.header("Content-Type"));
        return json_reply(response, {{"ok", true}, {"key", key}});
      }
      if (request.method == "DELETE") {
        objects_.erase(key);
        return json_reply(response, {{"ok", true}});
      }
      response.status = objects_.contains(key) ? 200 : 404;
      return;
    }
    if (!request.path.starts_with("/mpu/") || !multipart_) {
      response.status = 404;
      response.set_content("not found", "text/plain");
      return;
    }
    std::string key = request.path.substr(5);
    std::string action = request.get_param_value("action");
    if (request.method == "POST" && action == "create") {
      std::string id = "upload-" + std::to_string(++next_file_);
      uploads_[id] = {key, seen.header("Content-Type"), {}};
      return json_reply(response, {{"ok", true}, {"uploadId", id}});
    }
    auto upload = uploads_.find(seen.header("x-upload-id"));
    if (upload == uploads_.end()) {
      response.status = 400;
      response.set_content("missing upload id", "text/plain");
      return;
    }
    if (request.method == "PUT") {
      int number = std::stoi(request.get_param_value("part"));
      upload->second.parts[number] = part_file;
      return json_reply(response, {{"ok", true}, {"partNumber", number}, {"etag", "etag-" + std::to_string(number)}});
    }
    if (action == "abort") {
      uploads_.erase(upload);
      return json_reply(response, {{"ok", true}});
    }
    // complete: the parts named in the body, in order, become the object.
    auto parts = nlohmann::json::parse(seen.body)["parts"];
    Sha256Stream digest;
    std::uint64_t size = 0;
    std::string kept;
    for (const auto& part : parts) {
      std::ifstream in(upload->second.parts.at(part["partNumber"].get<int>()), std::ios::binary);
      std::vector<char> buffer(1 << 20);
      while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
        size += static_cast<std::uint64_t>(in.gcount());
      }
    }
    objects_[upload->second.key] = {kept, upload->second.content_type, size, lower_hex(digest.finish())};
    uploads_.erase(upload);
    return json_reply(response, {{"ok", true}, {"key", key}});
  }

  void serve_s3(const httplib::Request& request, httplib::Response& response, const SeenRequest& seen,
                const std::string& sha) {
    std::string key = decoded(request.path.substr(request.path.find('/', 1) + 1));
    if (seen.header("x-amz-content-sha256") != sha) {
      response.status = 400;
      response.set_content("<Error><Code>XAmzContentSHA256Mismatch</Code></Error>", "application/xml");
      return;
    }
    if (request.method == "PUT") {
      store(key, seen, sha, seen.header("Content-Type"));
      response.status = 200;
    } else if (request.method == "DELETE") {
      response.status = objects_.erase(key) ? 204 : 404;
    } else {
      response.status = objects_.contains(key) ? 200 : 404;
    }
  }

  void serve_public(const httplib::Request& request, httplib::Response& response) {
    std::string key = decoded(request.path.substr(1));
    if (!public_prefix_.empty() && key.starts_with(public_prefix_)) key = key.substr(public_prefix_.size());
    auto found = objects_.find(key);
    if (found == objects_.end()) {
      response.status = 404;
      return;
    }
    response.status = 200;
    std::string bytes = found->second.bytes;
    std::uint64_t size = found->second.size;
    response.set_content_provider(size, found->second.content_type,
                                  [bytes, size](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                    if (bytes.size() == size) {
                                      sink.write(bytes.data() + offset, std::min(length, bytes.size() - offset));
                                    } else {
                                      std::string zeros(std::min<std::size_t>(length, 1 << 20), '\0');
                                      sink.write(zeros.data(), zeros.size());
                                    }
                                    return true;
                                  });
  }

  TempDir dir_;
  TestCertificates certificates_;
  LoopbackServer<httplib::SSLServer> server_;
  mutable std::mutex mutex_;
  std::map<std::string, StoredObject> objects_;
  std::map<std::string, Upload> uploads_;
  std::vector<SeenRequest> requests_;
  std::optional<CannedReply> canned_;
  std::string public_prefix_;
  std::function<std::optional<CannedReply>(const SeenRequest&)> rule_;
  std::function<void(const SeenRequest&)> hook_;
  std::string token_;
  bool multipart_ = true;
  std::uint64_t next_file_ = 0;
};

}  // namespace quorvane::testing
