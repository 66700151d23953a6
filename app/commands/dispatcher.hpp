#pragma once
// The invoke handler: finds a call's command by exact name and runs its wrapper, synchronous
// commands inside the call, asynchronous ones as a task of the shared runtime.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "commands/command_context.hpp"
#include "commands/command_index.hpp"
#include "commands/invoke.hpp"
#include "runtime/task_runtime.hpp"

namespace quorvane::commands {

// A body answers a JSON value written in its record's key order (null for "no value"), or an
// error text that reaches the front end unchanged.
using CommandBody = std::function<Result<nlohmann::ordered_json>(CommandContext&)>;

class Dispatcher {
 public:
  Dispatcher(shell::Shell& app, TaskRuntime& runtime) : app_(app), runtime_(runtime) {}

  // Registers the body of an indexed command; its kind comes from the index. A name outside
  // the index or registered twice is a programming error (std::logic_error at start-up).
  void add(std::string_view name, CommandBody body);
  // An asynchronous command whose body waits on files or child processes: its task runs on the
  // blocking pool, so the worker pool stays free for short work.
  void add_blocking(std::string_view name, CommandBody body);
  bool registered(std::string_view name) const;

  // True when the name is a registered command (the call is then answered by its wrapper);
  // false, without answering, for any other name.
  bool invoke_handler(Invoke invoke);

  // What the shell does with every call: the handler, else "Command {} not found".
  void dispatch(Invoke invoke);

 private:
  struct Entry {
    CommandKind kind;
    CommandBody body;
    bool blocking = false;
  };
  void insert(std::string_view name, Entry entry);
  void run(const Entry& entry, const Invoke& invoke);

  shell::Shell& app_;
  TaskRuntime& runtime_;
  std::unordered_map<std::string_view, Entry> entries_;  // keys point into the static index
};

}  // namespace quorvane::commands
