/*
 * Checks an event's name, then passes its payload as JSON text to deliver and as a parsed value to
 * the matching back-end listeners, on the calling thread; emit_to stops after deliver. Page
 * globals are kept as ready-made assignments, sent to open pages at once and joined into one
 * script for later ones. Listeners and page globals each have their own mutex, and neither is held
 * here while a handler or a virtual method runs.
 */
#include "shell/shell.hpp"

#include <algorithm>
#include <cctype>

#include "ipc/event_catalogue.hpp"
#include "shell/invoke_key.hpp"

namespace quorvane::shell {

Shell::Shell() : invoke_key_(make_invoke_key()) {}
Shell::~Shell() = default;

Result<bool> Shell::shows_contents(const std::string& label) const { return is_visible(label); }

Result<OuterFrame> Shell::outer_frame(const std::string& label) const {
  // A failed position read fails the whole call, so a frame without a place can only come from an
  // override.
  auto position = outer_position(label);
  if (!position) return fail(position.error());
  auto size = outer_size(label);
  if (!size) return fail(size.error());
  return OuterFrame{*position, *size};
}

Status Shell::emit_all(const std::string& name, const nlohmann::json& payload) {
  if (!ipc::valid_event_name(name)) return fail(ipc::invalid_event_name_error(name));
  deliver("", name, payload.dump());
  notify_listeners(name, payload);
  return {};
}

Status Shell::emit_all_ordered(const std::string& name, const nlohmann::ordered_json& payload) {
  if (!ipc::valid_event_name(name)) return fail(ipc::invalid_event_name_error(name));
  const std::string text = payload.dump();
  deliver("", name, text);
  // Listeners take plain json, which sorts object keys: {"b":1,"a":2} reaches the windows as
  // written, but a listener iterates a before b.
  notify_listeners(name, nlohmann::json::parse(text));
  return {};
}

Status Shell::emit_to(const std::string& label, const std::string& name, const nlohmann::json& payload) {
  if (!ipc::valid_event_name(name)) return fail(ipc::invalid_event_name_error(name));
  deliver(label, name, payload.dump());
  return {};
}

ListenerId Shell::listen(const std::string& name, EventHandler handler) {
  std::lock_guard lock(listeners_mutex_);
  ListenerId id = next_listener_++;
  listeners_.emplace(id, std::make_pair(name, std::move(handler)));
  return id;
}

void Shell::unlisten(ListenerId id) {
  std::lock_guard lock(listeners_mutex_);
  // An unknown id does nothing. A handler already copied by notify_listeners may still run after
  // this returns, so what it captures must outlive that.
  listeners_.erase(id);
}

void Shell::on_window_emit(const std::string& name, const nlohmann::json& payload) {
  if (!ipc::valid_event_name(name)) return;
  deliver("", name, payload.dump());
  notify_listeners(name, payload);
}

void Shell::notify_listeners(const std::string& name, const nlohmann::json& payload) {
  std::vector<EventHandler> matching;
  {
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [id, entry] : listeners_) {
      if (entry.first == name) matching.push_back(entry.second);
    }
  }
  // Handlers run outside the lock so they may listen or unlisten themselves.
  for (const auto& handler : matching) handler(payload);
}

void Shell::set_page_global(const std::string& name, const nlohmann::json& value) {
  // The name goes into the script unquoted, so "", "9a" and "a-b" are dropped without an error.
  const bool identifier = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) &&
                          std::all_of(name.begin(), name.end(), [](char c) {
                            return c == '_' || c == '$' || std::isalnum(static_cast<unsigned char>(c));
                          });
  if (!identifier) return;
  std::string assignment = "window." + name + "=" + value.dump() + ";";
  {
    std::lock_guard lock(page_globals_mutex_);
    page_globals_[name] = assignment;
  }
  // Called after the lock is released, so an override may call page_globals_script, which takes
  // the same mutex.
  page_global_set(assignment);
}

std::string Shell::page_globals_script() const {
  std::lock_guard lock(page_globals_mutex_);
  std::string script;
  for (const auto& [name, assignment] : page_globals_) script += assignment;
  return script;
}

std::string command_list_script(const std::vector<std::string>& names) {
  // The names a and b give window.__QO_COMMANDS__=["a","b"]; and no names give an empty array.
  return "window.__QO_COMMANDS__=" + nlohmann::json(names).dump() + ";";
}

}  // namespace quorvane::shell
