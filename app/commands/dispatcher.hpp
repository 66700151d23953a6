#pragma once
// The invoke handler: finds a call's command by exact name and runs its wrapper, synchronous
// commands inside the call, asynchronous ones as a task of the shared runtime.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_context.hpp"
#include "ipc/command_index.hpp"
#include "ipc/invoke.hpp"
#include "runtime/task_runtime.hpp"

namespace quorvane::commands {

// A body answers a JSON value written in its record's key order (null for "no value"), or an
// error text that reaches the front end unchanged.
using CommandBody = std::function<Result<nlohmann::ordered_json>(CommandContext&)>;

// The argument record of a body `Reply (CommandContext&, const Args&)`: a function, or a
// lambda whose call operator has that form.
template <class Body>
struct BodyArgs : BodyArgs<decltype(&Body::operator())> {};
template <class R, class A>
struct BodyArgs<R (*)(CommandContext&, const A&)> {
  using type = A;
};
template <class R, class A>
struct BodyArgs<R(CommandContext&, const A&)> {
  using type = A;
};
template <class C, class R, class A>
struct BodyArgs<R (C::*)(CommandContext&, const A&) const> {
  using type = A;
};

// A body that takes its arguments as a record becomes a plain body that reads them first; an
// argument error is the answer and the body does not run.
template <class Body>
  requires(!std::is_invocable_v<Body, CommandContext&>)
CommandBody with_args(Body body) {
  using Args = typename BodyArgs<std::decay_t<Body>>::type;
  return [body = std::move(body)](CommandContext& ctx) -> Result<nlohmann::ordered_json> {
    auto args = ctx.args<Args>();
    if (!args) return fail(args.error());
    return body(ctx, *args);
  };
}

// The text a reply that differs from its command's declared shape (ipc/command_index.hpp) is
// refused with, or nothing when it matches.
std::optional<std::string> reply_mismatch(std::string_view command, const nlohmann::ordered_json& reply);

class Dispatcher {
 public:
  // Replies are checked against their declared shapes where QUORVANE_CHECK_REPLIES is "1".
  Dispatcher(shell::Shell& app, TaskRuntime& runtime);

  // Registers the body of an indexed command; its kind comes from the index. A name outside
  // the index or registered twice is a programming error (std::logic_error at start-up).
  void add(std::string_view name, CommandBody body);
  // An asynchronous command whose body waits on files or child processes: its task runs on the
  // blocking pool, so the worker pool stays free for short work.
  void add_blocking(std::string_view name, CommandBody body);
  // The same for bodies that take their argument record (see command_context.hpp).
  template <class Body>
    requires(!std::is_invocable_v<Body, CommandContext&>)
  void add(std::string_view name, Body body) {
    insert(name, Entry{ipc::CommandKind::Sync, with_args(std::move(body)), false, args_type<Body>()});
  }
  template <class Body>
    requires(!std::is_invocable_v<Body, CommandContext&>)
  void add_blocking(std::string_view name, Body body) {
    insert(name, Entry{ipc::CommandKind::Async, with_args(std::move(body)), true, args_type<Body>()});
  }
  bool registered(std::string_view name) const;
  // The names with a body, in index order: what the page may call in this build.
  std::vector<std::string_view> registered() const;

  // What the page may send a registered command: its argument record as a TypeScript type, read
  // off the same declaration the command's reader uses. A body without a record takes none.
  struct ArgumentType {
    std::string_view name;
    std::string ts;
  };
  std::vector<ArgumentType> argument_types() const;

  // True when the name is a registered command (the call is then answered by its wrapper);
  // false, without answering, for any other name.
  bool invoke_handler(ipc::Invoke invoke);

  // With the check on, a reply that differs from its command's declared shape is refused with
  // reply_mismatch's text instead of sent, so a suite that calls a drifted body fails there.
  void check_replies(bool on) { check_replies_ = on; }

  // What the shell does with every call: the handler, else "Command {} not found".
  void dispatch(ipc::Invoke invoke);

 private:
  struct Entry {
    ipc::CommandKind kind;
    CommandBody body;
    bool blocking = false;
    std::string args_ts = "Record<string, never>";
  };
  template <class Body>
  static std::string args_type() {
    using Args = typename BodyArgs<std::decay_t<Body>>::type;
    return strict_json::Decoder<Args>::ts();
  }
  void insert(std::string_view name, Entry entry);
  void run(const Entry& entry, const ipc::Invoke& invoke);

  shell::Shell& app_;
  TaskRuntime& runtime_;
  bool check_replies_ = false;
  std::unordered_map<std::string_view, Entry> entries_;  // keys point into the static index
};

}  // namespace quorvane::commands
