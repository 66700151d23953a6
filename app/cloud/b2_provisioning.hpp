#pragma once
// `b2_start_provisioning`: connects a Backblaze B2 application key for sharing. Steps, each
// reported as "b2-setup-progress" {step, status}: "key" (authorize and check the key can do
// what sharing needs), "bucket" (the public share bucket "quorvane-share-<account id>" and its
// CORS rule; a refused rule is only logged), "test" (an object written through the S3 API is
// read back from the public URL) and "save" (the five S3 settings, saved together).
//
// Saving also clears the Worker settings of an earlier Cloudflare set-up: sharing prefers the
// Worker when its settings are complete, and new shares must go to the bucket their links
// (the public base URL saved here) point at.
//
// The dry run works against an in-memory mock account and saves nothing.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/b2_api.hpp"
#include "cloud/cloud_settings.hpp"
#include "core/store.hpp"
#include "runtime/result.hpp"

namespace quorvane::cloud {

inline constexpr std::string_view kNoPaymentMessage =
    "Backblaze won't create the public share bucket: this account has no payment method on file, and public buckets "
    "require a card (the free tier still costs nothing). Add one in Backblaze billing and try again. Cloudflare is a "
    "simpler alternative, though it also needs a card.";

struct B2ProvisioningContext {
  const CloudSettings& settings;
  core::Store& store;
  bool dry_run = false;
  // "b2-setup-progress": step "key", "bucket", "test" or "save"; status "running", "done", "error".
  std::function<void(std::string_view step, std::string_view status)> progress;
  // After a successful live run: "library:changed" with reason "b2-connected".
  std::function<void()> connected;
  std::string share_page_url;
};

// "quorvane-share-" + the account id in lower case.
std::string b2_share_bucket_name(std::string_view account_id);

// {publicBaseUrl, bucket}, or the message text.
Result<nlohmann::ordered_json> b2_start_provisioning(const B2ProvisioningContext& context, const std::string& key_id,
                                                     const std::string& application_key);

}  // namespace quorvane::cloud
