#pragma once
// What a command body sees: the application (shell), its managed state, and its arguments read
// by camelCase key with fixed error texts.
//
// A command declares its arguments once, as a record the strict reader knows:
//
//   struct RenameArgs { std::string id; std::string title; std::optional<std::uint64_t> atMs; };
//   inline const auto& record_reader(std::type_identity<RenameArgs>) {
//     static const auto reader = RecordReader<RenameArgs>("RenameArgs")
//                                    .field("id", &RenameArgs::id)        // required
//                                    .field("atMs", &RenameArgs::atMs);   // optional: absent or null
//     return reader;
//   }
//
// and its body takes them: `Reply rename(CommandContext& ctx, const RenameArgs& args)`; the
// dispatcher reads them with ctx.args<RenameArgs>() before the body runs. A body over the
// library store also takes the store and is registered as on_store(body) (replies.hpp).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include <fmt/format.h>

#include "ipc/invoke.hpp"
#include "runtime/result.hpp"
#include "runtime/strict_json.hpp"
#include "runtime/task_runtime.hpp"
#include "shell/shell.hpp"

namespace quorvane::commands {

class CommandContext {
 public:
  CommandContext(shell::Shell& app, TaskRuntime& runtime, const ipc::Invoke& invoke)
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

  // The declared arguments, key by key in declared order: a missing required key fails with
  // "command {c} missing required key {k}", a value of the wrong form with the reader's text,
  // both inside "invalid args `{k}` for command `{c}`: ..."; an optional key may be absent or
  // null, a field with a default takes it when the key is missing. Unlisted keys are ignored,
  // and a repeated key keeps its last value. A bytes payload fails at the first declared key.
  template <strict_json::Record T>
  Result<T> args() const {
    T out{};
    for (const auto& field : record_reader(std::type_identity<T>{}).fields()) {
      using Presence = std::remove_cvref_t<decltype(field.presence)>;
      auto member = find(field.key, field.presence == Presence::Required);
      if (!member) return fail(member.error());
      if (*member == nullptr) {
        field.absent(out);
        continue;
      }
      const auto& document = std::get<strict_json::Document>(invoke_.payload);
      if (auto decoded = field.decode(**member, out, strict_json::Context{&document.duplicates}); !decoded) {
        return fail(invalid_args(field.key, decoded.error()));
      }
    }
    return out;
  }

 private:
  std::string invalid_args(std::string_view key, std::string_view inner) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, invoke_.command, inner);
  }

  // The member under key: an error for a bytes payload (and a missing required key), null when
  // absent (or the payload is not an object) and optional.
  Result<const nlohmann::json*> find(std::string_view key, bool required) const;

  shell::Shell& app_;
  TaskRuntime& runtime_;
  const ipc::Invoke& invoke_;
};

}  // namespace quorvane::commands
