/*
 * Runs an HTTPS server whose one handler works from queues of scripted replies and a little
 * account state. A request is recorded first, then answered from its call's queue if a reply is
 * waiting, and otherwise passes the credential checks before it reaches the bucket state. The
 * bucket fake must already be running, because construction reads its port and CA file. The
 * handler uses the public fields under the mutex while tests touch them directly, so change them
 * between requests, not during one.
 */
#pragma once
// A TLS fake of the Backblaze B2 native API on 127.0.0.1 under its real host name: key
// authorization (Basic credentials checked), bucket list, create and update with the session
// token checked. The S3 side and the public download host are the share suite's fake bucket;
// the client trusts both fakes' CAs through one bundle.
#include <deque>
#include <fstream>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "../share/share_fakes.hpp"
#include "runtime/digest.hpp"

namespace quorvane::testing {

class B2Fake {
 public:
  static constexpr const char* kApiHost = "api.backblazeb2.com";

  explicit B2Fake(FakeBucket& bucket)
      : certificates_(make_test_certificates(dir_.path(), {kApiHost})),
        server_(certificates_.cert_file.c_str(), certificates_.key_file.c_str()) {
    auto handler = [this](const httplib::Request& request, httplib::Response& response) { serve(request, response); };
    server_.server().Get(".*", handler);
    server_.server().Post(".*", handler);
    int port = server_.start();
    // One CA bundle for both fakes; the bucket's routes stay.
    const auto bundle = dir_.path() / "ca-bundle.pem";
    {
      // The inner block closes the stream, so the bundle is complete on disk before its path goes
      // to the client.
      std::ofstream out(bundle);
      out << std::ifstream(certificates_.ca_file).rdbuf() << std::ifstream(bucket.certificates().ca_file).rdbuf();
    }
    set_http_overrides({.ca_file = bundle,
                        .routes = {{kApiHost, 443, "127.0.0.1", port},
                                   {FakeBucket::kS3Host, 443, "127.0.0.1", bucket.port()},
                                   {FakeBucket::kPublicHost, 443, "127.0.0.1", bucket.port()}}});
  }
  // Stops the server before the members go: mutex_, scripted_ and calls_ are declared after
  // server_, so they would be destroyed first while the handler still needs them.
  ~B2Fake() { server_.stop(); }

  void script(const std::string& call, std::vector<std::pair<int, std::string>> replies) {
    std::lock_guard lock(mutex_);
    for (auto& reply : replies) scripted_[call].push_back(std::move(reply));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::string key_id = "004a1b2c3d4e5f60000000001";
  std::string application_key = "K004secretKeyValue/+=";
  std::string account_id = "A1B2c3d4e5f6";
  nlohmann::json allowed = {{"capabilities",
                             {"listBuckets", "readFiles", "writeFiles", "deleteFiles", "writeBuckets", "shareFiles"}},
                            {"buckets", nullptr},
                            {"namePrefix", nullptr}};
  std::map<std::string, std::string> buckets;  // name -> id
  std::optional<nlohmann::json> cors_rules;

 private:
  void reply(httplib::Response& response, int status, const std::string& body) {
    response.status = status;
    response.set_content(body, "application/json");
  }
  void serve(const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    // The call is what follows the last slash. Without a slash, rfind gives npos, and npos + 1
    // wraps to 0, which keeps the whole path.
    const std::string call = request.path.substr(request.path.rfind('/') + 1);
    calls_.push_back(call);
    // Scripts come before the credential checks, so a test can make any call fail. A used-up queue
    // stays in the map, hence the check for empty, and the fake's own answers then resume.
    if (auto found = scripted_.find(call); found != scripted_.end() && !found->second.empty()) {
      auto [status, body] = found->second.front();
      found->second.pop_front();
      return reply(response, status, body);
    }
    const std::string auth = request.get_header_value("Authorization");
    if (call == "b2_authorize_account") {
      if (auth != "Basic " + base64(key_id + ":" + application_key)) {
        return reply(response, 401, R"({"status":401,"code":"unauthorized","message":"bad key"})");
      }
      // The URLs carry real host names, which the client's routes turn back to loopback.
      // downloadUrl ends in a slash, yet the connect test expects a single slash before "file".
      return reply(response, 200,
                   nlohmann::json{{"accountId", account_id},
                                  {"authorizationToken", "b2-session-token"},
                                  {"apiInfo",
                                   {{"storageApi",
                                     {{"apiUrl", std::string("https://") + kApiHost},
                                      {"downloadUrl", std::string("https://") + FakeBucket::kPublicHost + "/"},
                                      {"s3ApiUrl", std::string("https://") + FakeBucket::kS3Host},
                                      {"allowed", allowed}}}}}}
                       .dump());
    }
    // The session token is compared bare, without a scheme word such as Basic.
    if (auth != "b2-session-token") return reply(response, 401, R"({"code":"bad_auth_token","message":"x"})");
    auto body = nlohmann::json::parse(request.body);
    if (call == "b2_list_buckets") {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& [name, id] : buckets) {
        // Without a bucketName in the body, the default is the entry's own name, so the filter
        // lets every bucket through.
        if (name == body.value("bucketName", name)) list.push_back({{"bucketName", name}, {"bucketId", id}});
      }
      return reply(response, 200, nlohmann::json{{"buckets", list}}.dump());
    }
    if (call == "b2_create_bucket") {
      std::string name = body["bucketName"];
      buckets[name] = "id-" + name;
      return reply(response, 200, nlohmann::json{{"bucketName", name}, {"bucketId", buckets[name]}}.dump());
    }
    if (call == "b2_update_bucket") {
      cors_rules = body["corsRules"];
      return reply(response, 200, "{}");
    }
    reply(response, 404, R"({"code":"not_found","message":"no such call"})");
  }

  // Order matters: the certificates are written into this directory and the server loads them from
  // there.
  TempDir dir_;
  TestCertificates certificates_;
  LoopbackServer<httplib::SSLServer> server_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<std::pair<int, std::string>>> scripted_;
  std::vector<std::string> calls_;
};

}  // namespace quorvane::testing
