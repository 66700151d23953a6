#pragma once
// Takes expired shares out of the bucket: rows past their time to live become `expired`, their
// objects are deleted and their key forgotten. A share whose link would otherwise outlive its
// time is swept too: `synced` and `interrupted` rows alike.
//
// A failed delete is retried at the next sweep unless its status says that asking again cannot
// help (400, 413). A refused login (401, 403) is retried too, since giving up would leave the
// objects public: it comes back once the account is reconnected, and until then the row stays
// `expired` with its key, visible in the share list, and is asked again ever less often.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/core_error.hpp"
#include "core/store.hpp"
#include "runtime/clock.hpp"
#include "shell/shell.hpp"

namespace quorvane::share {

// The wait of shares whose deletes the bucket refused as unauthorised (401, 403): the first
// refusal waits 15 s, each further one twice as long, at most an hour; a delete that gets any
// other answer ends the wait.
class RefusedDeleteBackoff {
 public:
  static constexpr std::chrono::seconds kFirstWait{15};
  static constexpr std::chrono::seconds kLongestWait{3600};

  bool due(const std::string& id, Clock::time_point now) const;
  // The wait now set for the share.
  Clock::duration refused(const std::string& id, Clock::time_point now);
  void clear(const std::string& id);
  // Forgets the shares that are no longer swept (revoked, re-shared, gone).
  void keep_only(const std::vector<std::string>& ids);

 private:
  struct Wait {
    Clock::duration length{};
    Clock::time_point next{};
  };
  std::map<std::string, Wait> waits_;
};

// Number of shares whose objects all came down in this run; no transport is built when nothing
// is due. With `backoff`, shares still waiting after a refused login are passed over until `now`
// reaches their time; without, every due share is asked.
core::CoreResult<std::uint64_t> sweep_expired_shares(core::Store& store, RefusedDeleteBackoff* backoff = nullptr,
                                                     Clock::time_point now = {});

// Whether a delete's error text says the failure is final: the first "(NNN)" group of three
// digits is 400 or 413. Anything else, or no such group, is retried.
bool delete_failure_is_terminal(std::string_view error_text);
// Whether that group is 401 or 403: the bucket refused the login.
bool delete_failure_is_refused_login(std::string_view error_text);

// The one sweep at start-up, when sharing is configured; logs and announces "share-expired".
void startup_share_sweep(shell::Shell& app);

// Every 15 s on the given clock, while sharing is configured: a sweep, then a manifest refresh
// request. Runs on its own thread until stopped.
class ShareExpirySweeper {
 public:
  ShareExpirySweeper(shell::Shell& app, Clock& clock);
  ~ShareExpirySweeper() { stop(); }
  void stop();

 private:
  void loop(std::stop_token stop);
  shell::Shell& app_;
  Clock& clock_;
  RefusedDeleteBackoff backoff_;  // the sweeper thread's own
  std::jthread thread_;
};

}  // namespace quorvane::share
