#pragma once
// A loopback stand-in for both provider APIs (Anthropic messages and OpenAI-style chat
// completions, and their model lists): it records every request and answers with the reply set
// for it; a held reply waits until released, for time-outs.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "enrich/cloud_engine.hpp"
#include "support/loopback_server.hpp"

namespace quorvane::enrich::fakes {

class FakeProvider {
 public:
  struct Request {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
    std::string header(const std::string& name) const {
      auto at = headers.find(name);
      return at == headers.end() ? std::string() : at->second;
    }
    bool has_header(const std::string& name) const { return headers.contains(name); }
  };

  FakeProvider() {
    auto handle = [this](const httplib::Request& request, httplib::Response& response) {
      std::unique_lock lock(mutex_);
      requests_.push_back({request.method, request.path, request.headers, request.body});
      released_.wait(lock, [&] { return !hold_; });
      response.status = status_;
      if (!location_.empty()) response.set_header("Location", location_);
      response.set_content(body_, content_type_);
    };
    server_.server().Get(".*", handle);
    server_.server().Post(".*", handle);
    server_.start();
  }
  ~FakeProvider() { release(); }

  void reply(int status, std::string body, std::string content_type = "application/json") {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    content_type_ = std::move(content_type);
  }
  void redirect_to(std::string location) {
    std::lock_guard lock(mutex_);
    status_ = 302;
    location_ = std::move(location);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    released_.notify_all();
  }

  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string url(const std::string& path = "") const { return server_.url(path); }

  // Both public endpoints pointed here: Anthropic at the root, OpenAI at "/v1".
  CloudOptions options() const {
    CloudOptions options;
    options.endpoints = {url(""), url("/v1")};
    return options;
  }

 private:
  quorvane::testing::LoopbackServer<> server_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool hold_ = false;
  int status_ = 200;
  std::string body_ = "{}";
  std::string content_type_ = "application/json";
  std::string location_;
  std::vector<Request> requests_;
};

}  // namespace quorvane::enrich::fakes
