/*
 * Drives one set-up run through a table of step functions, so the same sequence serves the live
 * account and the dry run's mock. start_provisioning takes the run flag, settles session and
 * account, and hands run a Backend; run reports progress, passes the bucket's base URL on and
 * leaves the last stage to finish_step. The worker's URL and token flow from the worker step
 * through the health wait and smoke test to persist, which comes last so that settings name a
 * worker that has passed. A failure stops the sequence and comes back as text.
 */
#include "cloud/cf_provisioning.hpp"

#include <fmt/format.h>

#include "cloud/cf_api.hpp"
#include "cloud/cf_bucket.hpp"
#include "cloud/cf_sign_in.hpp"
#include "cloud/cf_worker.hpp"
#include "cloud/storage_smoke.hpp"
#include "cloud/worker_settings.hpp"
#include "core/settings.hpp"
#include "mcp/endpoint_port.hpp"
#include "runtime/log.hpp"

namespace quorvane::cloud {

using logging::Area;

namespace {

// A session with exactly 30 s left is refreshed, one with 31 s left is used as it is.
constexpr auto kRefreshMargin = std::chrono::seconds(30);
constexpr auto kMockPause = std::chrono::milliseconds(450);

// The in-memory account of the dry run.
struct MockCloudflare {
  Clock& clock;
  // The token the mock worker accepts; the worker step sets it and a redeploy replaces it.
  std::string deployed_token;
  std::string saved_token;

  void pause() { clock.sleep_for(kMockPause, {}); }
};

// Steps of one run, live or mock.
struct Backend {
  std::function<ProvisionResult<std::string>()> bucket;
  std::function<ProvisionResult<WorkerDeployment>()> worker;
  std::function<bool(const std::string& url)> healthy;
  std::function<ProvisionResult<void>(const std::string& url, const std::string& token, const std::string& base)> smoke;
  std::function<ProvisionResult<void>(const std::string& token)> redeploy_with_secret;
  std::function<ProvisionResult<void>(const std::string& url, const std::string& token, const std::string& base)> persist;
};

void progress(const ProvisioningContext& context, std::string_view step, std::string_view status) {
  if (context.events.progress) context.events.progress(step, status);
}

// Waits for health, tests, then saves. For a reused token refused as unauthorized the path is
// mint, redeploy, wait, test again; a second failure is returned, so there is at most one redeploy
// per run.
ProvisionResult<void> finish_step(const Backend& backend, const WorkerDeployment& worker, const std::string& base) {
  if (!backend.healthy(worker.url)) return std::unexpected(ProvisionError::health_timeout());
  std::string token = worker.token;
  auto smoke = backend.smoke(worker.url, token, base);
  if (!smoke) {
    // Only a reused token can be stale; a freshly minted one failing means something else.
    if (worker.minted || !is_unauthorized_error(smoke.error())) return std::unexpected(smoke.error());
    logging::log(Area::Tasks, "{}", kSelfHealLine);
    token = mint_worker_token();
    if (auto redeployed = backend.redeploy_with_secret(token); !redeployed) return redeployed;
    if (!backend.healthy(worker.url)) return std::unexpected(ProvisionError::health_timeout());
    if (auto again = backend.smoke(worker.url, token, base); !again) return again;
  }
  // After a self-heal token is the new one, so worker.token must not be saved in its place.
  return backend.persist(worker.url, token, base);
}

Result<nlohmann::ordered_json> run(const ProvisioningContext& context, const Backend& backend) {
  // This step has no work of its own; its two events are sent at once.
  progress(context, "space", "running");
  progress(context, "space", "done");
  progress(context, "links", "running");
  auto base = backend.bucket();
  if (!base) {
    progress(context, "links", "error");
    return fail(base.error().text());
  }
  progress(context, "links", "done");
  progress(context, "access", "running");
  auto worker = backend.worker();
  if (!worker) {
    progress(context, "access", "error");
    return fail(worker.error().text());
  }
  progress(context, "access", "done");
  progress(context, "finish", "running");
  if (auto finished = finish_step(backend, *worker, *base); !finished) {
    progress(context, "finish", "error");
    return fail(finished.error().text());
  }
  progress(context, "finish", "done");
  nlohmann::ordered_json reply;
  reply["publicBaseUrl"] = *base;
  reply["mcpUrl"] = mcp::mcp_endpoint_url(context.mcp_port);
  return reply;
}

// The functions capture context, client and the clock by reference, so all three must outlive the
// Backend. settings.clock is dereferenced here and must be set.
Backend live_backend(const ProvisioningContext& context, const CfApiClient& client) {
  Clock& clock = *context.settings.clock;
  return {
      .bucket = [&context, &client] { return provision_share_bucket(client, context.share_page_url); },
      .worker =
          [&context, &client] {
            return provision_share_worker(client, context.settings,
                                          [&context] { return read_saved_worker_token(context.store); });
          },
      .healthy = [&clock](const std::string& url) { return wait_for_worker_health(url, clock); },
      .smoke = [&clock](const std::string& url, const std::string& token,
                        const std::string& base) { return run_worker_smoke_test(url, token, base, clock); },
      .redeploy_with_secret =
          [&client](const std::string& token) { return deploy_share_worker(client, worker_metadata_with_secret(token)); },
      .persist = [&context](const std::string& url, const std::string& token,
                            const std::string& base) { return persist_worker_settings(context.store, url, token, base); },
  };
}

// A dry run pauses five times (bucket, worker, health, smoke test, save), about 2.25 s at 450 ms
// each. The functions hold mock by reference, so it has to live until run returns.
Backend mock_backend(const ProvisioningContext& context, MockCloudflare& mock) {
  return {
      .bucket = [&mock]() -> ProvisionResult<std::string> {
        mock.pause();
        return fmt::format("https://pub-mock-{}.r2.dev", kShareBucket);
      },
      .worker = [&context, &mock]() -> ProvisionResult<WorkerDeployment> {
        mock.pause();
        // The saved token is empty in a fresh mock: a new one is minted and deployed with its secret.
        mock.deployed_token = mint_worker_token();
        // minted is true, so finish_step would return a refused smoke test at once instead of
        // redeploying.
        return WorkerDeployment{share_worker_url(context.settings, "mock-subdomain"), mock.deployed_token, true};
      },
      .healthy = [&mock](const std::string&) {
        mock.pause();
        return true;
      },
      .smoke = [&mock](const std::string&, const std::string& token, const std::string&) -> ProvisionResult<void> {
        mock.pause();
        // Passes in a normal dry run, since finish_step hands back the token the worker step has
        // just stored.
        if (!mock.deployed_token.empty() && mock.deployed_token == token) return {};
        return std::unexpected(ProvisionError::step_failed(
            R"(sync transport: Worker PUT .quorvane-onboarding-smoketest.txt failed (401): {"ok":false,"error":"Unauthorized"})"));
      },
      .redeploy_with_secret = [&mock](const std::string& token) -> ProvisionResult<void> {
        mock.pause();
        mock.deployed_token = token;
        return {};
      },
      .persist = [&mock](const std::string&, const std::string& token, const std::string&) -> ProvisionResult<void> {
        mock.pause();
        mock.saved_token = token;
        return {};
      },
  };
}

// Clears the run flag on every way out of start_provisioning, early returns and exceptions
// included.
struct RunGuard {
  CfState& state;
  ~RunGuard() { state.end_provisioning(); }
};

bool known_account(const CfState& state, const std::string& account_id) {
  for (const auto& account : state.accounts()) {
    if (account.id == account_id) return true;
  }
  return false;
}

}  // namespace

Result<nlohmann::ordered_json> start_provisioning(const ProvisioningContext& context, const std::string& account_id) {
  if (!context.state.try_begin_provisioning()) return fail(std::string(kProvisioningRunning));
  // Built only after the flag was won: a guard in a refused call would clear the flag of the run
  // in progress.
  RunGuard guard{context.state};
  // Returns before the session and account checks, so account_id is ignored and completed is not
  // called.
  if (context.state.dry_run()) {
    MockCloudflare mock{*context.settings.clock, {}, {}};
    return run(context, mock_backend(context, mock));
  }
  auto session = context.state.session();
  if (!session) return fail(std::string(kNotSignedIn));
  if (!known_account(context.state, account_id)) return fail(std::string(kUnknownAccount));
  if (context.settings.clock->now() + kRefreshMargin >= session->expires_at) {
    auto renewed = refresh_cf_session(context.settings, *session);
    if (!renewed) return fail(renewed.error().text());
    // Stored before the first step, so the renewed tokens are kept even when provisioning fails
    // later.
    context.state.replace_session(*renewed);
    session = std::move(*renewed);
  }
  const CfApiClient client = new_cf_api_client(context.settings, session->access_token, account_id);
  auto reply = run(context, live_backend(context, client));
  // A failed run neither marks onboarding as dismissed nor calls completed.
  if (!reply) return reply;
  (void)core::set_meta(context.store, "onboarding_dismissed", "1");
  if (context.events.completed) context.events.completed();
  return reply;
}

}  // namespace quorvane::cloud
