/*
 * Runs the B2 set-up as a fixed chain: check the key, ensure the bucket, test the storage, save
 * the settings. `run` holds the order and the progress reports and reaches the outside through a
 * `B2Backend`, a table of functions filled either from a live `B2Client` or from an in-memory
 * mock. Both variants therefore pass through the same checks and messages. A step starts only
 * after the one before it has succeeded, and the session from the first step feeds the others.
 */
#include "cloud/b2_provisioning.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "cloud/cloud_text.hpp"
#include "cloud/storage_smoke.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "share/share_settings.hpp"

namespace quorvane::cloud {

using logging::Area;

namespace {

constexpr auto kMockPause = std::chrono::milliseconds(450);
// `writeBuckets` is left out on purpose: it matters only if the bucket has yet to be created, and
// `ensure_share_bucket` checks it there.
const std::vector<std::string_view> kRequiredCapabilities = {"listBuckets", "readFiles", "writeFiles", "deleteFiles"};

// The live account or the dry run's mock, behind the same steps.
struct B2Backend {
  // The live session is also kept inside the client, so this has to run before the bucket
  // functions.
  std::function<B2Result<B2Session>(const std::string& key_id, const std::string& key)> authorize;
  std::function<B2Result<bool>(const std::string& name)> bucket_exists;
  std::function<B2Result<void>(const std::string& name)> create_bucket;
  std::function<B2Result<void>(const std::string& name)> set_cors;
  // `base` is the public address of the bucket. The test and the saved settings receive the same
  // value, so what is stored is what was tested.
  std::function<Status(const B2Session&, const std::string& bucket, const std::string& key_id, const std::string& key,
                       const std::string& base)>
      smoke;
  std::function<Status(const B2Session&, const std::string& bucket, const std::string& key_id, const std::string& key,
                       const std::string& base)>
      save;
};

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// Returns the first problem found, as text for the user, or nothing if the key will do. It works
// on the session alone and makes no request.
std::optional<std::string> key_problem(const B2Session& session, std::string_view key_id, const std::string& bucket) {
  // The keyID of a master key is the account id itself, which is how it is recognised. The
  // comparison ignores ASCII case.
  if (equals_ascii_ci(key_id, session.account_id)) {
    return "This looks like the master application key — Backblaze's S3 API rejects it. Create a standard application "
           "key with access to all buckets and paste that instead.";
  }
  if (session.name_prefix && !session.name_prefix->empty()) {
    return fmt::format("This key is limited to file names starting with \"{}\" — create an application key with access "
                       "to all buckets and no file name prefix.",
                       *session.name_prefix);
  }
  // Collects all the gaps before reporting, so the user need not fix them one at a time. A key
  // with just `listBuckets` and `readFiles` yields "writeFiles, deleteFiles".
  std::vector<std::string> missing;
  for (auto capability : kRequiredCapabilities) {
    if (std::find(session.capabilities.begin(), session.capabilities.end(), capability) == session.capabilities.end()) {
      missing.emplace_back(capability);
    }
  }
  if (!missing.empty()) {
    return fmt::format("This key is missing the {} capability — create an application key with read-and-write access "
                       "to all buckets.",
                       joined(missing));
  }
  // An absent or empty list counts as no restriction. A restricted key passes if its list names
  // the share bucket.
  if (session.allowed_buckets && !session.allowed_buckets->empty() &&
      std::find(session.allowed_buckets->begin(), session.allowed_buckets->end(), bucket) ==
          session.allowed_buckets->end()) {
    return fmt::format("This key only covers {} — create an application key with access to all buckets so quorvane "
                       "can use its own share bucket.",
                       joined(*session.allowed_buckets));
  }
  return std::nullopt;
}

// After success the bucket exists, but its CORS rule may not be in place, because that failure is
// logged and not returned.
B2Result<void> ensure_share_bucket(const B2Backend& backend, const B2Session& session, const std::string& bucket) {
  auto exists = backend.bucket_exists(bucket);
  if (!exists) return std::unexpected(exists.error());
  // A key without `writeBuckets` is still good enough when the bucket is already there.
  if (!*exists) {
    if (std::find(session.capabilities.begin(), session.capabilities.end(), "writeBuckets") ==
        session.capabilities.end()) {
      return std::unexpected(B2SetupError::of(
          B2SetupError::Kind::Key,
          "This key can't create the share bucket (missing the writeBuckets capability) — create an application key "
          "with read-and-write access to all buckets."));
    }
    if (auto created = backend.create_bucket(bucket); !created) {
      const auto& error = created.error();
      // `b2.code` has a meaning only for an `Api` error inside a `B2` one, hence the two kind
      // checks before the comparison. This one code gets its own message because the user can act
      // on it.
      if (error.kind == B2SetupError::Kind::B2 && error.b2.kind == B2Error::Kind::Api &&
          error.b2.code == "no_payment_history") {
        return std::unexpected(B2SetupError::of(B2SetupError::Kind::NoPayment, std::string(kNoPaymentMessage)));
      }
      return created;
    }
  }
  // Also runs for a bucket that already existed, so a new set-up applies the current share page
  // address to it.
  if (auto cors = backend.set_cors(bucket); !cors) {
    logging::log(Area::App,
                 "b2: could not set share CORS on {} ({}) — links will not open in a browser until the rule is applied "
                 "by hand (docs/SHARE-CORS-FIX.md §7)",
                 bucket, cors.error().text());
  }
  return {};
}

// The lambdas hold `client`, `context` and the clock by reference, so all three must outlive the
// returned backend. `settings.clock` is dereferenced here and must not be null.
B2Backend live_backend(const B2ProvisioningContext& context, B2Client& client) {
  Clock& clock = *context.settings.clock;
  return {
      .authorize = [&client](const std::string& id, const std::string& key) { return client.authorize(id, key); },
      .bucket_exists = [&client](const std::string& name) -> B2Result<bool> {
        auto found = client.find_bucket(name);
        if (!found) return std::unexpected(found.error());
        return found->has_value();
      },
      .create_bucket = [&client](const std::string& name) -> B2Result<void> {
        // The client looks the bucket up again before creating it, so one that appeared since
        // `bucket_exists` counts as success.
        auto created = client.create_share_bucket(name);
        if (!created) return std::unexpected(created.error());
        return {};
      },
      .set_cors = [&client, &context](const std::string& name) {
        return client.set_share_cors(name, context.share_page_url);
      },
      .smoke = [&clock](const B2Session& session, const std::string& bucket, const std::string& key_id,
                        const std::string& key, const std::string& base) {
        return run_storage_smoke_test(session.s3_api_url, bucket, key_id, key, base, clock);
      },
      .save = [&context](const B2Session& session, const std::string& bucket, const std::string& key_id,
                         const std::string& key, const std::string& base) -> Status {
        // Loads the stored settings first so that fields not set below keep their values. If
        // loading fails, nothing is written.
        auto settings = share::load_share_settings(context.store);
        if (!settings) return fail(settings.error().text());
        // The `r2` fields take the B2 values: they describe an S3 endpoint, its bucket, key pair
        // and public address, and B2 offers the same S3 interface.
        settings->r2Endpoint = session.s3_api_url;
        settings->r2Bucket = bucket;
        settings->r2AccessKeyId = key_id;
        settings->r2SecretAccessKey = key;
        settings->r2PublicBaseUrl = base;
        settings->workerUrl.clear();
        settings->workerToken.clear();
        if (auto stored = share::store_share_settings(context.store, *settings); !stored) {
          return fail(stored.error().text());
        }
        return {};
      },
  };
}

// Stands in for the account during a dry run. The bucket set starts empty with each run, so the
// create path is taken every time.
struct MockB2 {
  Clock& clock;
  std::set<std::string> buckets;
  void pause() { clock.sleep_for(kMockPause, {}); }
};

// The lambdas refer to `mock`, which must outlive the backend.
B2Backend mock_backend(MockB2& mock) {
  return {
      .authorize = [&mock](const std::string&, const std::string&) -> B2Result<B2Session> {
        mock.pause();
        // Has every required capability plus `writeBuckets`, and no prefix or bucket limit, so
        // these checks let the mock session through.
        return B2Session{"mockaccount1",
                         "mock-token",
                         "https://api004.backblazeb2.com",
                         "https://f004.backblazeb2.com",
                         "https://s3.us-west-004.backblazeb2.com",
                         {"listBuckets", "readFiles", "writeFiles", "deleteFiles", "writeBuckets"},
                         std::nullopt,
                         std::nullopt};
      },
      .bucket_exists = [&mock](const std::string& name) -> B2Result<bool> {
        mock.pause();
        return mock.buckets.contains(name);
      },
      .create_bucket = [&mock](const std::string& name) -> B2Result<void> {
        mock.pause();
        mock.buckets.insert(name);
        return {};
      },
      .set_cors = [&mock](const std::string&) -> B2Result<void> {
        mock.pause();
        return {};
      },
      .smoke = [&mock](const B2Session&, const std::string&, const std::string&, const std::string&,
                       const std::string&) -> Status {
        mock.pause();
        return {};
      },
      .save = [&mock](const B2Session&, const std::string&, const std::string&, const std::string&,
                      const std::string&) -> Status {
        mock.pause();
        return {};
      },
  };
}

// The reports come in pairs: "running" before a step, then "done" or "error". After an error no
// further step is reported or run, and the caller gets the message text.
Result<nlohmann::ordered_json> run(const B2ProvisioningContext& context, const B2Backend& backend,
                                   const std::string& key_id, const std::string& key) {
  // The callback is optional; calling an empty `std::function` would throw.
  auto progress = [&context](std::string_view step, std::string_view status) {
    if (context.progress) context.progress(step, status);
  };
  auto failed = [&progress](std::string_view step, const B2SetupError& error) -> Result<nlohmann::ordered_json> {
    progress(step, "error");
    return fail(error.text());
  };
  progress("key", "running");
  auto session = backend.authorize(key_id, key);
  if (!session) return failed("key", session.error());
  // Computed before the key check because a restricted key is tested against this very name.
  const std::string bucket = b2_share_bucket_name(session->account_id);
  if (auto problem = key_problem(*session, key_id, bucket)) {
    return failed("key", B2SetupError::of(B2SetupError::Kind::Key, *problem));
  }
  progress("key", "done");
  progress("bucket", "running");
  if (auto ensured = ensure_share_bucket(backend, *session, bucket); !ensured) {
    return failed("bucket", ensured.error());
  }
  progress("bucket", "done");
  // Public B2 files live under "/file/<bucket>/". Slashes at the end of the download address are
  // removed first, so that joining does not double them.
  const std::string base = fmt::format("{}/file/{}", without_trailing_slashes(session->download_url), bucket);
  progress("test", "running");
  // Comes before saving, so settings that failed the storage test are never stored and the earlier
  // ones stay in force.
  if (auto smoke = backend.smoke(*session, bucket, key_id, key, base); !smoke) {
    return failed("test", B2SetupError::of(B2SetupError::Kind::SmokeTest, smoke.error()));
  }
  progress("test", "done");
  progress("save", "running");
  if (auto saved = backend.save(*session, bucket, key_id, key, base); !saved) {
    return failed("save", B2SetupError::of(B2SetupError::Kind::SaveFailed, saved.error()));
  }
  progress("save", "done");
  nlohmann::ordered_json reply;
  reply["publicBaseUrl"] = base;
  reply["bucket"] = bucket;
  return reply;
}

}  // namespace

// The name depends on the account id alone, so a later run for the same account finds the bucket
// made by an earlier one.
std::string b2_share_bucket_name(std::string_view account_id) {
  return "quorvane-share-" + ascii_lower(account_id);
}

Result<nlohmann::ordered_json> b2_start_provisioning(const B2ProvisioningContext& context, const std::string& key_id,
                                                     const std::string& application_key) {
  if (context.dry_run) {
    MockB2 mock{*context.settings.clock, {}};
    return run(context, mock_backend(mock), key_id, application_key);
  }
  // Lives on this stack frame until `run` returns, which is as long as the backend's lambdas need
  // it.
  B2Client client(std::string(without_trailing_slashes(context.settings.b2_api_base)), *context.settings.clock);
  auto reply = run(context, live_backend(context, client), key_id, application_key);
  // Called only once the settings are stored. The dry run returned earlier and never gets here.
  if (reply && context.connected) context.connected();
  return reply;
}

}  // namespace quorvane::cloud
