#pragma once
// A TLS fake of the share bucket on 127.0.0.1, reached under real-looking host names through
// the HTTP client's host map and test CA. It keeps objects in memory and records every request.
// It answers both dialects: the Worker's /upload/<key> and S3's path-style /<bucket>/<key>.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace quorvane::testing {

struct SeenRequest {
  std::string method;
  std::string path;  // as sent, still percent-encoded
  httplib::Headers headers;
  std::string body;

  std::string header(const std::string& name) const {
    auto found = headers.find(name);  // httplib compares names without case
    return found == headers.end() ? std::string() : found->second;
  }
};

struct StoredObject {
  std::string bytes;
  std::string content_type;
};

// A canned answer for the next request, instead of the fake's own.
struct CannedReply {
  int status = 500;
  std::string body;
  std::string location;  // a redirect target when set
};

class FakeBucket {
 public:
  static constexpr const char* kWorkerHost = "worker.share.test";
  static constexpr const char* kS3Host = "s3.share.test";

  FakeBucket() : certificates_(make_test_certificates(dir_.path(), {kWorkerHost, kS3Host})),
                 server_(certificates_.cert_file.c_str(), certificates_.key_file.c_str()) {
    auto& s = server_.server();
    auto handle = [this](const httplib::Request& request, httplib::Response& response) { serve(request, response); };
    s.Put(".*", handle);
    s.Get(".*", handle);  // HEAD arrives here too
    s.Delete(".*", handle);
    s.Post(".*", handle);
    int port = server_.start();
    set_http_overrides({.ca_file = certificates_.ca_file,
                        .routes = {{kWorkerHost, 443, "127.0.0.1", port}, {kS3Host, 443, "127.0.0.1", port}}});
  }
  ~FakeBucket() { set_http_overrides({}); }

  void reply_next(CannedReply reply) {
    std::lock_guard lock(mutex_);
    canned_ = std::move(reply);
  }
  void put(const std::string& key, std::string bytes, std::string type = "application/octet-stream") {
    std::lock_guard lock(mutex_);
    objects_[key] = {std::move(bytes), std::move(type)};
  }
  std::optional<StoredObject> object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = objects_.find(key);
    if (found == objects_.end()) return std::nullopt;
    return found->second;
  }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // "/upload/<key>" or "/<bucket>/<key>": the key, decoded the way S3 decodes it.
  static std::string key_of(const std::string& path) {
    std::string rest = path.starts_with("/upload/") ? path.substr(8) : path.substr(path.find('/', 1) + 1);
    return httplib::detail::decode_url(rest, false);
  }

  void serve(const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    // The method as sent: HEAD reaches the GET handler.
    requests_.push_back({request.method, request.target, request.headers, request.body});
    if (canned_) {
      response.status = canned_->status;
      if (!canned_->location.empty()) response.set_header("Location", canned_->location);
      response.set_content(canned_->body, "text/plain");
      canned_.reset();
      return;
    }
    std::string key = key_of(request.path);
    if (request.method == "PUT") {
      objects_[key] = {request.body, request.get_header_value("Content-Type")};
      response.status = 200;
    } else if (request.method == "DELETE") {
      response.status = objects_.erase(key) ? 204 : 404;
    } else if (request.method == "HEAD" || request.method == "GET") {
      auto found = objects_.find(key);
      response.status = found == objects_.end() ? 404 : 200;
      if (found != objects_.end() && request.method == "GET") response.set_content(found->second.bytes, found->second.content_type);
    } else {
      response.status = 405;
    }
  }

  TempDir dir_;
  TestCertificates certificates_;
  LoopbackServer<httplib::SSLServer> server_;
  mutable std::mutex mutex_;
  std::map<std::string, StoredObject> objects_;
  std::vector<SeenRequest> requests_;
  std::optional<CannedReply> canned_;
};

}  // namespace quorvane::testing
