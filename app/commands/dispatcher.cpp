/*
 * Routes each front-end call to the body registered under its command name and answers through the
 * call's reply. Registration checks names against the command index, which also decides whether a
 * body runs inside the call or as a task. Each path ends in run, which turns a failed result or a
 * standard exception into a rejection. Tasks hold this and a reference to their entry, so the
 * dispatcher and its entries must outlive them.
 */
#include "commands/dispatcher.hpp"

#include <cstdlib>
#include <stdexcept>

#include "runtime/log.hpp"

namespace quorvane::commands {

std::optional<std::string> reply_mismatch(std::string_view command, const nlohmann::ordered_json& reply) {
  const ipc::Shape* shape = ipc::reply_shape(command);
  // A missing shape counts as a mismatch, so with checking on, a successful reply of such a
  // command is rejected.
  if (shape == nullptr) return "the reply of " + std::string(command) + " has no declared shape";
  auto wrong = ipc::shape_mismatch(*shape, reply);
  if (!wrong) return std::nullopt;
  return "the reply of " + std::string(command) + " differs from its declared shape: " + *wrong;
}

Dispatcher::Dispatcher(shell::Shell& app, TaskRuntime& runtime) : app_(app), runtime_(runtime) {
  const char* check = std::getenv("QUORVANE_CHECK_REPLIES");
  // Read once here, so a later change of the variable has no effect on this dispatcher.
  check_replies_ = check != nullptr && std::string_view(check) == "1";
}

// The Sync given here is provisional: insert overwrites it with the index's kind, so add serves
// async commands too.
void Dispatcher::add(std::string_view name, CommandBody body) { insert(name, Entry{ipc::CommandKind::Sync, std::move(body)}); }

void Dispatcher::add_blocking(std::string_view name, CommandBody body) {
  insert(name, Entry{ipc::CommandKind::Async, std::move(body), true});
}

void Dispatcher::insert(std::string_view name, Entry entry) {
  const ipc::CommandInfo* info = ipc::find_command(name);
  if (info == nullptr) throw std::logic_error("not an indexed command: " + std::string(name));
  if (entry.blocking && info->kind != ipc::CommandKind::Async) {
    throw std::logic_error("a synchronous command cannot run on the blocking pool: " + std::string(name));
  }
  entry.kind = info->kind;
  // The key is the index's name, not the caller's view, so it doesn't depend on how long the
  // argument's text lives. emplace keeps an existing entry, and the second registration throws.
  if (!entries_.emplace(info->name, std::move(entry)).second) {
    throw std::logic_error("command registered twice: " + std::string(name));
  }
}

bool Dispatcher::registered(std::string_view name) const { return entries_.contains(name); }

std::vector<Dispatcher::ArgumentType> Dispatcher::argument_types() const {
  std::vector<ArgumentType> out;
  // Walking the index instead of the entries gives the index's order, whatever the order of
  // registration.
  for (const auto& info : ipc::command_index()) {
    if (auto it = entries_.find(info.name); it != entries_.end()) out.push_back({info.name, it->second.args_ts});
  }
  return out;
}

std::vector<std::string_view> Dispatcher::registered() const {
  std::vector<std::string_view> names;
  for (const auto& info : ipc::command_index()) {
    if (entries_.contains(info.name)) names.push_back(info.name);
  }
  return names;
}

bool Dispatcher::invoke_handler(ipc::Invoke invoke) {
  // The index decides what is a command; a command whose body is not built is no command yet.
  const ipc::CommandInfo* info = ipc::find_command(invoke.command);
  if (info == nullptr) return false;
  auto it = entries_.find(info->name);
  if (it == entries_.end()) return false;
  const Entry& entry = it->second;
  if (entry.kind == ipc::CommandKind::Sync) {
    run(entry, invoke);
  } else if (entry.blocking) {
    runtime_.spawn_blocking([this, &entry, call = std::move(invoke)]() { run(entry, call); });
  } else {
    // No argument work here: the whole call moves into the task.
    runtime_.spawn([this, &entry, call = std::move(invoke)]() { run(entry, call); });
  }
  return true;
}

void Dispatcher::dispatch(ipc::Invoke invoke) {
  // Reply and name are taken before the call is moved away, because the rejection below still
  // needs them.
  auto reply = invoke.reply;
  std::string name = invoke.command;
  if (!invoke_handler(std::move(invoke))) reply->reject("Command " + name + " not found");
}

void Dispatcher::run(const Entry& entry, const ipc::Invoke& invoke) {
  CommandContext context(app_, runtime_, invoke);
  Result<nlohmann::ordered_json> result = [&]() -> Result<nlohmann::ordered_json> {
    // An exception becomes an ordinary failure, so the front end still gets an answer.
    try {
      return entry.body(context);
    } catch (const std::exception& error) {
      logging::log(logging::Area::App, "command {} panicked: {}", invoke.command, error.what());
      return fail("command panicked: " + std::string(error.what()));
    }
  }();
  if (!result) {
    invoke.reply->reject(result.error());
    return;
  }
  if (check_replies_) {
    if (auto wrong = reply_mismatch(invoke.command, *result)) {
      logging::log(logging::Area::App, "{}", *wrong);
      invoke.reply->reject(*wrong);
      return;
    }
  }
  // dump throws on a string that isn't valid UTF-8; such a reply is rejected with the library's
  // text.
  try {
    invoke.reply->resolve(result->dump());
  } catch (const nlohmann::json::exception& error) {
    invoke.reply->reject(error.what());
  }
}

}  // namespace quorvane::commands
