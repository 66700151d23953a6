#pragma once
// The share Worker in the user's Cloudflare account: the account's workers subdomain (found or
// registered: "quorvane", then "quorvaneNN"), the Worker's bearer token (the saved one reused,
// else a new one minted), the script upload bound to the share bucket and the token, the
// script's route, and the wait until the Worker answers "/health" with "ok".
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/cf_api.hpp"
#include "cloud/cloud_settings.hpp"

namespace quorvane::cloud {

inline constexpr std::string_view kShareScript = "quorvane-share";
inline constexpr std::string_view kSubdomainBase = "quorvane";
inline constexpr std::int64_t kWorkersNotActivatedCode = 10063;

// The program uploaded as the module "worker.js".
std::string_view share_worker_script();

struct SubdomainResult {
  std::string subdomain;
};
inline const auto& record_reader(std::type_identity<SubdomainResult>) {
  static const auto reader =
      RecordReader<SubdomainResult>("SubdomainResult").field("subdomain", &SubdomainResult::subdomain, std::string());
  return reader;
}

// 32 secure random bytes, URL-safe Base64 without padding: 43 characters.
std::string mint_worker_token();
// The upload metadata, keys in ascending order: with the new secret, or keeping the stored one.
nlohmann::json worker_metadata_with_secret(std::string_view token);
nlohmann::json worker_metadata_keep_secret();
// A StepFailed whose text holds "(401)" or "Unauthorized".
bool is_unauthorized_error(const ProvisionError& error);

// "https://quorvane-share.<subdomain>.<workers domain>".
std::string share_worker_url(const CloudSettings& settings, std::string_view subdomain);

ProvisionResult<void> deploy_share_worker(const CfApiClient& client, const nlohmann::json& metadata);

struct WorkerDeployment {
  std::string url;
  std::string token;
  bool minted = false;
};

// Reads the saved Worker token (possibly empty); a SettingsFailed error when it cannot.
using SavedTokenReader = std::function<ProvisionResult<std::string>()>;
// Draws the random byte of a fallback subdomain candidate.
using CandidateDraw = std::function<std::uint8_t()>;

ProvisionResult<WorkerDeployment> provision_share_worker(const CfApiClient& client, const CloudSettings& settings,
                                                         const SavedTokenReader& read_saved_token,
                                                         const CandidateDraw& draw = {});

// Up to 12 GETs of "<url>/health" (30 s each), pausing 4-8 s between them; true once one
// answers 2xx with the body "ok" (surrounding white space ignored).
bool wait_for_worker_health(std::string_view worker_url, Clock& clock);

}  // namespace quorvane::cloud
