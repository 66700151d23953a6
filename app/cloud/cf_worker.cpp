/*
 * Sets up the share Worker through the Cloudflare API. provision_share_worker settles the
 * account's subdomain, picks the token and with it the kind of metadata, uploads the script, and
 * only then enables the route, which is addressed by the script's name. A failed step ends the run
 * with its error and leaves the earlier steps in place. wait_for_worker_health is a separate step
 * for the caller, since the provisioning returns without checking that the URL answers.
 */
#include "cloud/cf_worker.hpp"

#include <fmt/format.h>

#include "cloud/cf_bucket.hpp"
#include "cloud/cloud_text.hpp"
#include "runtime/http_client.hpp"
#include "runtime/text.hpp"

namespace quorvane::cloud {

namespace {

nlohmann::json bucket_binding() {
  return {{"type", "r2_bucket"}, {"name", "BUCKET"}, {"bucket_name", std::string(kShareBucket)}};
}

// Api and BadStatus count as a refusal that another name may get past; every other kind ends the
// search at once.
bool may_try_another_candidate(const CfApiError& error) {
  return error.kind == CfApiError::Kind::Api || error.kind == CfApiError::Kind::BadStatus;
}

// A subdomain the account already has is returned as it is, so repeated runs keep the same URL.
// Otherwise three names at most are registered, the bare base first. After the third refusal the
// last error goes back, and provision_share_worker compares it with the not-activated code.
CfResult<std::string> ensure_subdomain(const CfApiClient& client, const CandidateDraw& draw) {
  auto current = cf_api_request<SubdomainResult>(client, "GET", "/workers/subdomain");
  if (current && *current && !(*current)->subdomain.empty()) return (*current)->subdomain;
  if (!current && !may_try_another_candidate(current.error())) return std::unexpected(current.error());
  std::string candidate(kSubdomainBase);
  CfApiError last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto registered =
        cf_api_request<nlohmann::json>(client, "PUT", "/workers/subdomain", nlohmann::json{{"subdomain", candidate}});
    if (registered) return candidate;
    if (!may_try_another_candidate(registered.error())) return std::unexpected(registered.error());
    last = registered.error();
    const std::uint8_t byte = draw ? draw() : static_cast<std::uint8_t>(secure_random_bytes(1)[0]);
    // Always two digits: a byte of 7 gives "quorvane07", and so does 207, since 207 % 100 is 7.
    candidate = fmt::format("{}{:02}", kSubdomainBase, byte % 100);
  }
  return std::unexpected(last);
}

}  // namespace

std::string mint_worker_token() { return base64url(secure_random_bytes(32)); }

nlohmann::json worker_metadata_with_secret(std::string_view token) {
  return {{"main_module", "worker.js"},
          {"compatibility_date", "2026-06-17"},
          {"bindings",
           {bucket_binding(), {{"type", "secret_text"}, {"name", "AUTH_TOKEN"}, {"text", std::string(token)}}}},
          {"observability", {{"enabled", true}}}};
}

// The array is spelled out because braces around a single json value can be taken as a copy of it,
// which would make "bindings" an object. "keep_bindings" retains the secret already stored, so no
// token is sent.
nlohmann::json worker_metadata_keep_secret() {
  return {{"main_module", "worker.js"},
          {"compatibility_date", "2026-06-17"},
          {"bindings", nlohmann::json::array({bucket_binding()})},
          {"keep_bindings", {"secret_text"}},
          {"observability", {{"enabled", true}}}};
}

// The parentheses in "(401)" keep those digits inside a longer number from matching.
bool is_unauthorized_error(const ProvisionError& error) {
  if (error.kind != ProvisionError::Kind::StepFailed) return false;
  return error.message.find("(401)") != std::string::npos || error.message.find("Unauthorized") != std::string::npos;
}

std::string share_worker_url(const CloudSettings& settings, std::string_view subdomain) {
  return fmt::format("https://{}.{}.{}", kShareScript, subdomain, settings.workers_domain);
}

// The script part must be named "worker.js", as "main_module" in the metadata refers to it. The
// PUT goes to a fixed script name, so a repeated run replaces the Worker instead of adding one.
ProvisionResult<void> deploy_share_worker(const CfApiClient& client, const nlohmann::json& metadata) {
  std::vector<FormPart> form = {
      {"metadata", "application/json", std::nullopt, metadata.dump()},
      {"worker.js", "application/javascript+module", "worker.js", std::string(share_worker_script())},
  };
  auto uploaded = cf_api_request<nlohmann::json>(client, "PUT", fmt::format("/workers/scripts/{}", kShareScript), form);
  if (!uploaded) return std::unexpected(ProvisionError::from_api(uploaded.error()));
  return {};
}

ProvisionResult<WorkerDeployment> provision_share_worker(const CfApiClient& client, const CloudSettings& settings,
                                                         const SavedTokenReader& read_saved_token,
                                                         const CandidateDraw& draw) {
  auto subdomain = ensure_subdomain(client, draw);
  if (!subdomain) {
    return std::unexpected(
        map_api_code(subdomain.error(), kWorkersNotActivatedCode, ProvisionError::workers_not_activated()));
  }
  auto saved = read_saved_token();
  // Taking a failed read for an empty token would mint a new one and overwrite the secret in use.
  if (!saved) return std::unexpected(saved.error());
  WorkerDeployment deployment;
  nlohmann::json metadata;
  // Trimming serves this test only; the token is passed on exactly as read. It is not uploaded on
  // this path, so it matches the Worker only while the stored secret has the same value.
  if (!trim_ascii(*saved).empty()) {
    deployment.token = *saved;
    metadata = worker_metadata_keep_secret();
  } else {
    deployment.token = mint_worker_token();
    // Tells the caller that this token is new and did not come from the saved settings.
    deployment.minted = true;
    metadata = worker_metadata_with_secret(deployment.token);
  }
  if (auto deployed = deploy_share_worker(client, metadata); !deployed) return std::unexpected(deployed.error());
  auto route = cf_api_request<nlohmann::json>(client, "POST", fmt::format("/workers/scripts/{}/subdomain", kShareScript),
                                              nlohmann::json{{"enabled", true}, {"previews_enabled", false}});
  if (!route) return std::unexpected(ProvisionError::from_api(route.error()));
  deployment.url = share_worker_url(settings, *subdomain);
  return deployment;
}

bool wait_for_worker_health(std::string_view worker_url, Clock& clock) {
  HttpRequest request;
  request.url = fmt::format("{}/health", without_trailing_slashes(worker_url));
  request.headers.add("User-Agent", "quorvane/0.1");
  request.total_timeout = std::chrono::seconds(30);
  for (int i = 0; i < 12; ++i) {
    auto response = send(request);
    if (response && response->status >= 200 && response->status <= 299 && trim_ascii(response->body) == "ok") {
      return true;
    }
    // There is no pause after the last try. The eleven pauses run 4, 5, 6, 7, 8 seconds and start
    // over, 64 seconds in all; with twelve requests at their limit the wait can take about seven
    // minutes.
    if (i != 11) clock.sleep_for(std::chrono::seconds(i % 5 + 4), {});
  }
  return false;
}

}  // namespace quorvane::cloud
