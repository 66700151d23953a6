#pragma once
// The Cloudflare sign-in's state in memory: the accounts of the last sign-in and its session
// (tokens and expiry). Nothing of it is written to disk or logged. One mutex guards both, so a
// reader sees a session with the accounts of the same sign-in; it is held only to copy or swap.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/strict_json.hpp"

namespace quorvane::cloud {

struct Account {
  std::string id;
  std::string name;
};
inline const auto& record_reader(std::type_identity<Account>) {
  static const auto reader =
      RecordReader<Account>("Account").field("id", &Account::id).field("name", &Account::name, std::string());
  return reader;
}

struct CfSession {
  std::string access_token;
  std::optional<std::string> refresh_token;
  Clock::time_point expires_at{};
};

class CfState {
 public:
  explicit CfState(bool dry_run) : dry_run_(dry_run) {}

  // QUORVANE_DRY_RUN was present at start.
  bool dry_run() const { return dry_run_; }

  std::optional<CfSession> session() const;
  std::vector<Account> accounts() const;
  // Replaces both at once.
  void signed_in(CfSession session, std::vector<Account> accounts);
  void replace_accounts(std::vector<Account> accounts);
  void replace_session(CfSession session);

  // One provisioning run at a time: false while another holds it.
  bool try_begin_provisioning() { return !provisioning_.exchange(true); }
  void end_provisioning() { provisioning_ = false; }

 private:
  const bool dry_run_;
  mutable std::mutex mutex_;
  std::vector<Account> accounts_;
  std::optional<CfSession> session_;
  std::atomic<bool> provisioning_{false};
};

}  // namespace quorvane::cloud
