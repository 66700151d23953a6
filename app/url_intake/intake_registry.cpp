#include "url_intake/intake_registry.hpp"

namespace quorvane::url_intake {

std::stop_token IntakeJobRegistry::register_job(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  auto& entry = entries_[job_id];
  entry = Entry{};
  // A job that registers after the quit is cancelled from its start.
  if (quit_.stop_requested()) entry.token.request_stop();
  return entry.token.get_token();
}

void IntakeJobRegistry::unregister_job(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(job_id); it != entries_.end()) entries_.erase(it);
}

bool IntakeJobRegistry::cancelled(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(job_id);
  return it != entries_.end() && it->second.token.stop_requested();
}

std::stop_token IntakeJobRegistry::token(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(job_id);
  return it != entries_.end() ? it->second.token.get_token() : std::stop_token();
}

bool IntakeJobRegistry::cancel(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(job_id);
  if (it == entries_.end()) return false;
  it->second.token.request_stop();
  if (it->second.child) it->second.child->kill_group();
  return true;
}

void IntakeJobRegistry::cancel_all() {
  quit_.request_stop();
  std::lock_guard lock(mutex_);
  for (auto& [id, entry] : entries_) {
    entry.token.request_stop();
    if (entry.child) entry.child->kill_group();
  }
}

void IntakeJobRegistry::attach_child(std::string_view job_id, Child* child) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(job_id);
  if (it == entries_.end()) return;
  it->second.child = child;
  // A cancel that came between the caller's last look and the start reaches the child too.
  if (it->second.token.stop_requested()) child->kill_group();
}

void IntakeJobRegistry::detach_child(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(job_id); it != entries_.end()) it->second.child = nullptr;
}

IntakeJobRegistry& intake_job_registry() {
  static IntakeJobRegistry registry;
  return registry;
}

}  // namespace quorvane::url_intake
