/*
 * Reads and replaces the sign-in state under one lock; the getters return copies, so a caller may
 * keep using them while another thread signs in.
 */
#include "cloud/cf_session.hpp"

namespace quorvane::cloud {

std::optional<CfSession> CfState::session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

std::vector<Account> CfState::accounts() const {
  std::lock_guard lock(mutex_);
  return accounts_;
}

void CfState::signed_in(CfSession session, std::vector<Account> accounts) {
  std::lock_guard lock(mutex_);
  session_ = std::move(session);
  accounts_ = std::move(accounts);
}

void CfState::replace_accounts(std::vector<Account> accounts) {
  std::lock_guard lock(mutex_);
  accounts_ = std::move(accounts);
}

// The account list stays, as a refreshed token belongs to the same sign-in.
void CfState::replace_session(CfSession session) {
  std::lock_guard lock(mutex_);
  session_ = std::move(session);
}

}  // namespace quorvane::cloud
