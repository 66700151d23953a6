/*
 * Brings the share bucket, its public domain and its CORS rule to the wanted state and returns the
 * public base URL. The stages run in this order because the domain and CORS paths name the bucket,
 * and the first failure ends the work. The helpers return plain CfApiError values;
 * provision_share_bucket passes them through bucket_error, so the R2 code is mapped in one place.
 */
#include "cloud/cf_bucket.hpp"

#include <fmt/format.h>

#include "cloud/cloud_text.hpp"
#include "runtime/text.hpp"

namespace quorvane::cloud {

namespace {

ProvisionError bucket_error(CfApiError error) {
  return map_api_code(std::move(error), kR2NotEnabledCode, ProvisionError::r2_not_enabled());
}

// Tries to create first and lets the listing decide after a failure, since the bucket may already
// exist. A later run therefore succeeds once the name turns up there.
CfResult<bool> ensure_bucket(const CfApiClient& client) {
  auto created = cf_api_request<nlohmann::json>(client, "POST", "/r2/buckets",
                                                nlohmann::json{{"name", std::string(kShareBucket)}});
  if (created) return true;
  auto listed = cf_api_request<R2BucketList>(client, "GET", "/r2/buckets?per_page=1000");
  if (listed && *listed) {
    for (const auto& bucket : (*listed)->buckets) {
      if (bucket.name == kShareBucket) return true;
    }
  }
  // The creation error is returned even when the listing failed too, so code 10042 from the POST
  // still reaches bucket_error.
  return std::unexpected(created.error());
}

CfResult<std::string> ensure_public_domain(const CfApiClient& client) {
  const std::string path = fmt::format("/r2/buckets/{}/domains/managed", kShareBucket);
  auto current = cf_api_request<ManagedDomain>(client, "GET", path);
  if (!current) return std::unexpected(current.error());
  // An enabled domain with an empty name is not enough and goes on to the PUT.
  if (*current && (*current)->enabled && !(*current)->domain.empty()) return (*current)->domain;
  auto enabled = cf_api_request<ManagedDomain>(client, "PUT", path, nlohmann::json{{"enabled", true}});
  if (!enabled) return std::unexpected(enabled.error());
  if (!*enabled) return std::unexpected(CfApiError::other("enabling the public domain returned nothing"));
  if ((*enabled)->domain.empty()) return std::unexpected(CfApiError::other("Cloudflare returned no public domain"));
  return (*enabled)->domain;
}

}  // namespace

nlohmann::json share_cors_document(std::string_view share_page_url) {
  // Browsers send an Origin without a trailing slash, so one left here would keep the rule from
  // matching.
  const std::string origin(without_trailing_slashes(trim_ascii(share_page_url)));
  nlohmann::json rule = {
      {"allowed",
       {{"methods", {"GET", "HEAD"}}, {"origins", {origin}}, {"headers", {"range", "content-type"}}}},
      {"exposeHeaders", {"content-length", "content-range", "accept-ranges", "etag"}},
      {"maxAgeSeconds", 3600},
  };
  return nlohmann::json{{"rules", nlohmann::json::array({rule})}};
}

ProvisionResult<std::string> provision_share_bucket(const CfApiClient& client, std::string_view share_page_url) {
  if (auto bucket = ensure_bucket(client); !bucket) return std::unexpected(bucket_error(bucket.error()));
  auto domain = ensure_public_domain(client);
  if (!domain) return std::unexpected(bucket_error(domain.error()));
  auto cors = cf_api_request<nlohmann::json>(client, "PUT", fmt::format("/r2/buckets/{}/cors", kShareBucket),
                                             share_cors_document(share_page_url));
  if (!cors) return std::unexpected(bucket_error(cors.error()));
  return "https://" + *domain;
}

}  // namespace quorvane::cloud
