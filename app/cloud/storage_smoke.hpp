#pragma once
// The proof before new share settings are saved: a test object is written into the bucket (through
// the share Worker with its token, or through the S3 API with the key) and read back anonymously,
// byte for byte, from the public base URL that share links will use; then it is deleted again.
//
// Worker form: 10 upload attempts 4 s apart (a 401 too, so the failure keeps the Worker's
// "(401)"), then 5 reads 2 s apart. S3 form: one upload, the same reads. Pauses sleep on the
// given clock.
#include <string>
#include <string_view>

#include "cloud/cf_api.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"

namespace quorvane::cloud {

inline constexpr std::string_view kSmokeKey = ".quorvane-onboarding-smoketest.txt";
inline constexpr std::string_view kSmokeBody = "quorvane onboarding smoke test";
inline constexpr std::string_view kSmokeType = "text/plain; charset=utf-8";

// StepFailed with the transport's text, the last upload error, or "the Worker accepted the
// upload, but the public share URL didn't serve the test file back ({last read's text})".
ProvisionResult<void> run_worker_smoke_test(std::string_view worker_url, std::string_view token,
                                            std::string_view public_base_url, Clock& clock);

// The failure text: the transport's or the upload's display text, or "sync transport: storage
// accepted the upload, but the public share URL didn't serve the test file back ({})".
Status run_storage_smoke_test(std::string_view endpoint, std::string_view bucket, std::string_view access_key_id,
                              std::string_view secret_access_key, std::string_view public_base_url, Clock& clock);

}  // namespace quorvane::cloud
