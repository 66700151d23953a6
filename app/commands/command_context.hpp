#pragma once
// What a command body sees: the application (shell), its managed state, and its arguments read
// by camelCase key with fixed error texts.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include <fmt/format.h>

#include "commands/invoke.hpp"
#include "runtime/result.hpp"
#include "runtime/strict_json.hpp"
#include "runtime/task_runtime.hpp"
#include "shell/shell.hpp"

namespace quorvane::commands {

class CommandContext {
 public:
  CommandContext(shell::Shell& app, TaskRuntime& runtime, const Invoke& invoke)
      : app_(app), runtime_(runtime), invoke_(invoke) {}

  shell::Shell& app() const { return app_; }
  // The shared runtime, for work a body hands off and does not wait for.
  TaskRuntime& runtime() const { return runtime_; }
  const std::string& command() const { return invoke_.command; }
  const std::string& window_label() const { return invoke_.window_label; }

  // Managed state registered by type; `key` only names the parameter in the error text.
  template <class S>
  Result<std::shared_ptr<S>> state(std::string_view key = "state") const {
    auto value = app_.state().get<S>();
    if (!value) {
      return fail(fmt::format(
          "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
          key, invoke_.command));
    }
    return value;
  }

  template <class T>
  Result<T> required(std::string_view key) const {
    auto member = find(key, /*required=*/true);
    if (!member) return fail(member.error());
    return decode<T>(key, **member);
  }

  // Absent when the payload is not an object, has no such key, or holds null there.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    auto member = find(key, /*required=*/false);
    if (!member) return fail(member.error());
    if (*member == nullptr || (*member)->is_null()) return std::optional<T>{};
    auto value = decode<T>(key, **member);
    if (!value) return fail(value.error());
    return std::optional<T>(std::move(*value));
  }

 private:
  std::string invalid_args(std::string_view key, std::string_view inner) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, invoke_.command, inner);
  }

  // The member under key: an error for a bytes payload (and a missing required key), null when
  // absent and optional.
  Result<const nlohmann::json*> find(std::string_view key, bool required) const;

  template <class T>
  Result<T> decode(std::string_view key, const nlohmann::json& value) const {
    const auto& document = std::get<strict_json::Document>(invoke_.payload);
    T out{};
    strict_json::Context context{&document.duplicates};
    if (auto decoded = strict_json::Decoder<T>::decode(value, out, context); !decoded) {
      return fail(invalid_args(key, decoded.error()));
    }
    return out;
  }

  shell::Shell& app_;
  TaskRuntime& runtime_;
  const Invoke& invoke_;
};

}  // namespace quorvane::commands
