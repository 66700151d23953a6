#pragma once
// `start_provisioning`: one run that makes a signed-in Cloudflare account ready for sharing and
// switches sharing over to it. In order: the token refresh when it expires within 30 s, the
// share bucket (step "links"), the share Worker (step "access"), then (step "finish") the health
// wait, the smoke test with one self-healing redeploy when a reused token is refused, and the
// settings save. Progress goes out as "setup-progress" {step, status}.
//
// One run at a time: a second call while one runs is refused at once. The account id must be
// one of the sign-in's accounts, since it becomes part of every API path.
//
// The dry run works against an in-memory mock account: no session, no network, no settings.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/cf_session.hpp"
#include "cloud/cloud_settings.hpp"
#include "core/store.hpp"
#include "runtime/result.hpp"

namespace quorvane::cloud {

inline constexpr std::string_view kNotSignedIn = "Not signed in to Cloudflare — please sign in first.";
inline constexpr std::string_view kProvisioningRunning =
    "Cloudflare set-up is already running — wait for it to finish.";
inline constexpr std::string_view kUnknownAccount =
    "That Cloudflare account is not one of this sign-in's accounts — please sign in again.";
inline constexpr std::string_view kSelfHealLine =
    "onboarding smoke test rejected the reused worker token (401) — re-minting and redeploying the share Worker "
    "secret (self-heal)";

struct ProvisioningEvents {
  // "setup-progress": step "space", "links", "access" or "finish"; status "running", "done", "error".
  std::function<void(std::string_view step, std::string_view status)> progress;
  // After a successful live run: "onboarding-complete" and "library:changed".
  std::function<void()> completed;
};

struct ProvisioningContext {
  const CloudSettings& settings;
  CfState& state;
  core::Store& store;
  ProvisioningEvents events;
  std::string share_page_url;  // the origin of the hosted share page
  std::uint16_t mcp_port = 0;  // the port the agent endpoint listens on (0: it does not run)
};

// {publicBaseUrl, mcpUrl}, or the message text.
Result<nlohmann::ordered_json> start_provisioning(const ProvisioningContext& context, const std::string& account_id);

}  // namespace quorvane::cloud
