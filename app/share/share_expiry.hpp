#pragma once
// Takes expired shares out of the bucket: rows past their time to live become `expired`, their
// objects are deleted and their key forgotten. A share whose link would otherwise outlive its
// time is swept too: `synced` and `interrupted` rows alike.
//
// A row past its time becomes `expired` even when its objects cannot come down now (no keyring
// answers, the bucket is unreachable): it is then never listed as synced. Such a row keeps its
// key and the reason (`share_takedown_error`), and the share list shows it as still public.
//
// A failed delete is retried unless its status says that asking again cannot help (400, 413). A
// refused login (401, 403) is retried too: it comes back once the account is reconnected. The
// sweeper retries with backoff: the next tick after a first failure, then after 2, 4, ... up to
// 64 ticks (16 minutes), and every tick again once a sweep left nothing up.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>

#include "core/core_error.hpp"
#include "core/store.hpp"
#include "runtime/clock.hpp"
#include "shell/shell.hpp"

namespace quorvane::share {

struct SweepResult {
  std::uint64_t swept = 0;    // shares whose objects all came down in this run
  std::uint64_t expired = 0;  // rows that became `expired` in this run
  std::uint64_t left_up = 0;  // expired shares whose objects are still public, to be retried
  // Why nothing could be taken down in this run (the transport could not be built).
  std::optional<std::string> failure;
};
// No transport is built when nothing is due. Only store errors fail.
core::CoreResult<SweepResult> sweep_expired_shares(core::Store& store);

// How many ticks the sweeper lets pass before trying again after `failures` sweeps in a row
// left shares up: 0, 1, 3, 7, ... 63.
std::uint64_t sweep_retry_wait_ticks(unsigned failures);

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
