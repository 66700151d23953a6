#pragma once
// The share bucket in the user's Cloudflare account: created (or found in the first page of the
// bucket list, names compared byte for byte), its managed public domain enabled when needed,
// and its CORS rule written on every run so the hosted share page may read from it. Nothing is
// rolled back; a later run reuses what exists. Cloudflare's code 10042 (R2 not enabled) on any
// call of the step becomes "r2-not-enabled".
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cf_api.hpp"

namespace quorvane::cloud {

inline constexpr std::string_view kShareBucket = "quorvane-share";
inline constexpr std::int64_t kR2NotEnabledCode = 10042;

struct R2Bucket {
  std::string name;
};
inline const auto& record_reader(std::type_identity<R2Bucket>) {
  static const auto reader = RecordReader<R2Bucket>("R2Bucket").field("name", &R2Bucket::name);
  return reader;
}
struct R2BucketList {
  std::vector<R2Bucket> buckets;
};
inline const auto& record_reader(std::type_identity<R2BucketList>) {
  static const auto reader =
      RecordReader<R2BucketList>("R2BucketList").field("buckets", &R2BucketList::buckets, std::vector<R2Bucket>{});
  return reader;
}
struct ManagedDomain {
  bool enabled = false;
  std::string domain;
};
inline const auto& record_reader(std::type_identity<ManagedDomain>) {
  static const auto reader = RecordReader<ManagedDomain>("ManagedDomain")
                                 .field("enabled", &ManagedDomain::enabled, false)
                                 .field("domain", &ManagedDomain::domain, std::string());
  return reader;
}

// One rule: GET and HEAD from the share page's origin (trimmed, no trailing "/").
nlohmann::json share_cors_document(std::string_view share_page_url);

// The public base URL, "https://" + the managed domain.
ProvisionResult<std::string> provision_share_bucket(const CfApiClient& client, std::string_view share_page_url);

}  // namespace quorvane::cloud
