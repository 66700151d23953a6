#pragma once
// Takes expired shares out of the bucket: rows past their time to live become `expired`, their
// objects are deleted and their key forgotten. A share whose link would otherwise outlive its
// time is swept too: `synced` and `interrupted` rows alike.
//
// A failed delete is retried at the next sweep unless its status says that asking again cannot
// help (400, 413). A refused login (401, 403) is retried too: it comes back once the account is
// reconnected, and until then the row stays `expired` with its key, visible in the share list.
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>

#include "core/core_error.hpp"
#include "core/store.hpp"
#include "runtime/clock.hpp"
#include "shell/shell.hpp"

namespace quorvane::share {

// Number of shares whose objects all came down in this run; no transport is built when nothing
// is due.
core::CoreResult<std::uint64_t> sweep_expired_shares(core::Store& store);

// Whether a delete's error text says the failure is final: the first "(NNN)" group of three
// digits is 400 or 413. Anything else, or no such group, is retried.
bool delete_failure_is_terminal(std::string_view error_text);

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
  std::jthread thread_;
};

}  // namespace quorvane::share
