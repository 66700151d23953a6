#include "share/share_expiry.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "core/app_state.hpp"
#include "core/share_rows.hpp"
#include "runtime/log.hpp"
#include "share/share_objects.hpp"
#include "share/share_transport.hpp"
#include "shell/library_events.hpp"

namespace quorvane::share {

using logging::Area;

bool delete_failure_is_terminal(std::string_view text) {
  std::size_t from = 0;
  for (;;) {
    auto open = text.find('(', from);
    if (open == std::string_view::npos) return false;
    auto close = text.find(')', open + 1);
    if (close == std::string_view::npos) return false;
    std::string_view group = text.substr(open + 1, close - open - 1);
    bool digits = group.size() == 3 && std::all_of(group.begin(), group.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) return group == "400" || group == "413";
    from = close + 1;
  }
}

std::uint64_t sweep_retry_wait_ticks(unsigned failures) {
  if (failures == 0) return 0;
  return (std::uint64_t{1} << std::min(failures - 1, 6u)) - 1;
}

core::CoreResult<SweepResult> sweep_expired_shares(core::Store& store) {
  auto candidates = core::sweep_candidates(store);
  if (!candidates) return core::core_fail(candidates.error());
  SweepResult result;
  if (candidates->empty()) return result;
  // Past its time a share is expired, whether or not its objects can come down now.
  std::vector<core::SweepCandidate> due;
  for (const auto& candidate : *candidates) {
    if (candidate.r2_state != core::share_state::kExpired) {
      auto expired = core::expire_share(store, candidate.id, candidate.r2_state, candidate.r2_key);
      if (!expired) return core::core_fail(expired.error());
      if (!*expired) continue;  // revoked, re-shared or re-timed since the query
      ++result.expired;
    }
    due.push_back(candidate);
  }
  auto left_up = [&](const core::SweepCandidate& candidate, std::string_view why) -> core::CoreStatus {
    ++result.left_up;
    return core::note_takedown_failure(store, candidate.id, candidate.r2_key, why);
  };
  std::optional<ShareTransport> transport;
  for (std::size_t at = 0; at < due.size(); ++at) {
    const auto& candidate = due[at];
    auto shared = core::bytes_still_shared(store, candidate.sha256, candidate.id);
    if (!shared) return core::core_fail(shared.error());
    if (*shared) {
      if (auto forgot = core::forget_share_key(store, candidate.id, candidate.r2_key); !forgot) {
        return core::core_fail(forgot.error());
      }
      // The rows that keep the objects write the manifest again (the sweeper asks for it).
      if (auto marked = core::mark_shared_manifests_stale(store, candidate.sha256, candidate.id); !marked) {
        return core::core_fail(marked.error());
      }
      continue;
    }
    if (!transport) {
      auto loaded = load_share_transport(store);
      if (!loaded) {
        // Nothing can come down this run: every share still due says why, and is listed as public.
        result.failure = loaded.error().text();
        for (std::size_t pending = at; pending < due.size(); ++pending) {
          if (auto noted = left_up(due[pending], *result.failure); !noted) return core::core_fail(noted.error());
        }
        return result;
      }
      transport.emplace(std::move(*loaded));
    }
    std::optional<core::CoreError> failure;
    for (const auto& key : {candidate.r2_key, manifest_object_key(candidate.sha256),
                            legacy_page_object_key(candidate.sha256), devtools_object_key(candidate.sha256),
                            poster_object_key(candidate.sha256)}) {
      if (auto deleted = delete_object(*transport, key); !deleted) {
        failure = deleted.error();
        break;
      }
    }
    if (!failure) {
      if (auto forgot = core::forget_share_key(store, candidate.id, candidate.r2_key); !forgot) {
        return core::core_fail(forgot.error());
      }
      ++result.swept;
      continue;
    }
    if (delete_failure_is_terminal(failure->text())) {
      logging::log(Area::Tasks, "sweep delete for {} FAILED TERMINALLY, dropped from retry set (won't retry): {}",
                   candidate.id, failure->text());
      if (auto forgot = core::forget_share_key(store, candidate.id, candidate.r2_key); !forgot) {
        return core::core_fail(forgot.error());
      }
    } else {
      logging::log(Area::Tasks, "sweep delete for {} failed (retry next tick): {}", candidate.id, failure->text());
      if (auto noted = left_up(candidate, failure->text()); !noted) return core::core_fail(noted.error());
    }
  }
  return result;
}

namespace {

std::shared_ptr<core::Store> store_of(shell::Shell& app) {
  auto state = app.state().get<core::AppState>();
  return state ? state->store : nullptr;
}

// One sweep with its log lines and, when a row changed, "library:changed" sent directly (a sweep
// asks for no manifest refresh of its own). False when shares were left up.
bool sweep_and_announce(shell::Shell& app, core::Store& store, std::string_view when) {
  auto swept = sweep_expired_shares(store);
  if (!swept) {
    logging::log(Area::Tasks, "sweep_expired_shares failed{}: {}", when, swept.error().text());
    return false;
  }
  if (swept->failure) logging::log(Area::Tasks, "sweep_expired_shares failed{}: {}", when, *swept->failure);
  if (swept->swept > 0) logging::log(Area::Tasks, "swept {} expired share(s){}", swept->swept, when);
  // Rows that became expired are shown so at once, taken down or still public.
  if (swept->swept > 0 || swept->expired > 0) (void)app.emit_all("library:changed", {{"reason", "share-expired"}});
  return swept->left_up == 0;
}

// Whether to sweep: sharing is configured, or its settings can't be read (no keyring answers)
// while shares are due, which the sweep then expires and reports as left up, with the reason.
bool sweep_configured(core::Store& store, std::string_view when) {
  auto configured = share_configuration(store);
  if (configured) return *configured;
  auto due = core::sweep_candidates(store);
  if (!due) {
    logging::log(Area::Tasks, "sweep_expired_shares failed{}: {}", when, configured.error().text());
    return false;
  }
  return !due->empty();
}

}  // namespace

void startup_share_sweep(shell::Shell& app) {
  auto store = store_of(app);
  if (store && sweep_configured(*store, " at startup")) sweep_and_announce(app, *store, " at startup");
}

ShareExpirySweeper::ShareExpirySweeper(shell::Shell& app, Clock& clock)
    : app_(app), clock_(clock), thread_([this](std::stop_token stop) { loop(stop); }) {}

void ShareExpirySweeper::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void ShareExpirySweeper::loop(std::stop_token stop) {
  unsigned failures = 0;
  std::uint64_t wait_ticks = 0;
  while (clock_.sleep_for(std::chrono::seconds(15), stop)) {
    auto store = store_of(app_);
    if (!store || !sweep_configured(*store, "")) continue;
    if (wait_ticks > 0) {
      --wait_ticks;
    } else if (sweep_and_announce(app_, *store, "")) {
      failures = 0;
    } else {
      ++failures;
      wait_ticks = sweep_retry_wait_ticks(failures);
    }
    if (auto refresher = app_.state().get<shell::ManifestRefresher>(); refresher && refresher->request_manifest_refresh) {
      refresher->request_manifest_refresh();
    }
  }
}

}  // namespace quorvane::share
