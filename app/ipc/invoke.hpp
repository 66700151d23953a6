#pragma once
// One call from a web view: the command name, its payload, the calling window and the channel
// that answers it exactly once.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "runtime/strict_json.hpp"

namespace quorvane::ipc {

// Answers a call once; later answers are dropped. Both callbacks may run on any thread.
class ReplyChannel {
 public:
  using Send = std::function<void(bool ok, std::string json_text)>;
  explicit ReplyChannel(Send send) : send_(std::move(send)) {}

  void resolve(const std::string& json_text) { answer(true, json_text); }
  // The rejection value is the error text as a JSON string.
  void reject(const std::string& message) { answer(false, nlohmann::json(message).dump()); }
  bool answered() const { return answered_.load(); }

 private:
  void answer(bool ok, std::string text) {
    if (answered_.exchange(true)) return;
    send_(ok, std::move(text));
  }
  Send send_;
  std::atomic<bool> answered_{false};
};

struct BytesPayload {
  std::string bytes;
};

struct Invoke {
  std::string command;
  // A parsed JSON value (with the keys it repeated), or a raw byte buffer.
  std::variant<strict_json::Document, BytesPayload> payload;
  std::string window_label;
  std::shared_ptr<ReplyChannel> reply;
};

}  // namespace quorvane::ipc
