#include "share/share_expiry.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/app_state.hpp"
#include "core/share_rows.hpp"
#include "runtime/log.hpp"
#include "share/share_objects.hpp"
#include "share/share_transport.hpp"
#include "shell/library_events.hpp"

namespace quorvane::share {

using logging::Area;

namespace {

// The first "(NNN)" group of three digits in a delete's error text.
std::optional<std::string_view> delete_failure_status(std::string_view text) {
  std::size_t from = 0;
  for (;;) {
    auto open = text.find('(', from);
    if (open == std::string_view::npos) return std::nullopt;
    auto close = text.find(')', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view group = text.substr(open + 1, close - open - 1);
    bool digits = group.size() == 3 && std::all_of(group.begin(), group.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) return group;
    from = close + 1;
  }
}

}  // namespace

bool delete_failure_is_terminal(std::string_view text) {
  auto status = delete_failure_status(text);
  return status && (*status == "400" || *status == "413");
}

bool delete_failure_is_refused_login(std::string_view text) {
  auto status = delete_failure_status(text);
  return status && (*status == "401" || *status == "403");
}

bool RefusedDeleteBackoff::due(const std::string& id, Clock::time_point now) const {
  auto found = waits_.find(id);
  return found == waits_.end() || now >= found->second.next;
}

Clock::duration RefusedDeleteBackoff::refused(const std::string& id, Clock::time_point now) {
  auto [found, fresh] = waits_.try_emplace(id);
  Wait& wait = found->second;
  wait.length = fresh ? Clock::duration(kFirstWait) : std::min<Clock::duration>(wait.length * 2, kLongestWait);
  wait.next = now + wait.length;
  return wait.length;
}

void RefusedDeleteBackoff::clear(const std::string& id) { waits_.erase(id); }

void RefusedDeleteBackoff::keep_only(const std::vector<std::string>& ids) {
  std::erase_if(waits_, [&](const auto& entry) { return std::find(ids.begin(), ids.end(), entry.first) == ids.end(); });
}

core::CoreResult<std::uint64_t> sweep_expired_shares(core::Store& store, RefusedDeleteBackoff* backoff,
                                                     Clock::time_point now) {
  auto candidates = core::sweep_candidates(store);
  if (!candidates) return core::core_fail(candidates.error());
  if (backoff) {
    std::vector<std::string> ids;
    for (const auto& candidate : *candidates) ids.push_back(candidate.id);
    backoff->keep_only(ids);
  }
  if (candidates->empty()) return std::uint64_t{0};
  auto transport = load_share_transport(store);
  if (!transport) return core::core_fail(transport.error());
  std::uint64_t count = 0;
  for (const auto& candidate : *candidates) {
    if (candidate.r2_state != core::share_state::kExpired) {
      auto expired = core::expire_share(store, candidate.id, candidate.r2_state, candidate.r2_key);
      if (!expired) return core::core_fail(expired.error());
      if (!*expired) continue;  // revoked, re-shared or re-timed since the query
    }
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
    if (backoff && !backoff->due(candidate.id, now)) continue;  // still waiting after a refused login
    std::optional<core::CoreError> failure;
    for (const auto& key : {candidate.r2_key, manifest_object_key(candidate.sha256),
                            legacy_page_object_key(candidate.sha256), devtools_object_key(candidate.sha256),
                            poster_object_key(candidate.sha256)}) {
      if (auto deleted = delete_object(*transport, key); !deleted) {
        failure = deleted.error();
        break;
      }
    }
    if (backoff && !(failure && delete_failure_is_refused_login(failure->text()))) backoff->clear(candidate.id);
    if (!failure) {
      if (auto forgot = core::forget_share_key(store, candidate.id, candidate.r2_key); !forgot) {
        return core::core_fail(forgot.error());
      }
      ++count;
      continue;
    }
    if (delete_failure_is_terminal(failure->text())) {
      logging::log(Area::Tasks, "sweep delete for {} FAILED TERMINALLY, dropped from retry set (won't retry): {}",
                   candidate.id, failure->text());
      if (auto forgot = core::forget_share_key(store, candidate.id, candidate.r2_key); !forgot) {
        return core::core_fail(forgot.error());
      }
    } else if (backoff && delete_failure_is_refused_login(failure->text())) {
      const auto delay = backoff->refused(candidate.id, now);
      logging::log(Area::Tasks, "sweep delete for {} refused (retry in {} s): {}", candidate.id,
                   std::chrono::duration_cast<std::chrono::seconds>(delay).count(), failure->text());
    } else {
      logging::log(Area::Tasks, "sweep delete for {} failed (retry next tick): {}", candidate.id, failure->text());
    }
  }
  return count;
}

namespace {

std::shared_ptr<core::Store> store_of(shell::Shell& app) {
  auto state = app.state().get<core::AppState>();
  return state ? state->store : nullptr;
}

// One sweep with its log lines and, when something came down, "library:changed" sent directly
// (a sweep asks for no manifest refresh of its own).
void sweep_and_announce(shell::Shell& app, core::Store& store, std::string_view when,
                        RefusedDeleteBackoff* backoff = nullptr, Clock::time_point now = {}) {
  auto swept = sweep_expired_shares(store, backoff, now);
  if (!swept) {
    logging::log(Area::Tasks, "sweep_expired_shares failed{}: {}", when, swept.error().text());
  } else if (*swept > 0) {
    logging::log(Area::Tasks, "swept {} expired share(s){}", *swept, when);
    (void)app.emit_all("library:changed", {{"reason", "share-expired"}});
  }
}

// Whether sharing is configured. Settings that can't be read (no keyring answers) count as not
// configured for this tick, but never silently while shares are due: the failure is logged, and
// the next tick asks again.
bool sweep_configured(core::Store& store, std::string_view when) {
  auto configured = share_configuration(store);
  if (configured) return *configured;
  auto due = core::sweep_candidates(store);
  if (!due || !due->empty()) {
    logging::log(Area::Tasks, "sweep_expired_shares failed{}: {}", when, configured.error().text());
  }
  return false;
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
  while (clock_.sleep_for(std::chrono::seconds(15), stop)) {
    auto store = store_of(app_);
    if (!store || !sweep_configured(*store, "")) continue;
    sweep_and_announce(app_, *store, "", &backoff_, clock_.now());
    if (auto refresher = app_.state().get<shell::ManifestRefresher>(); refresher && refresher->request_manifest_refresh) {
      refresher->request_manifest_refresh();
    }
  }
}

}  // namespace quorvane::share
