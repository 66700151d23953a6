// The S3 request signer against an independent one (@smithy/signature-v4 under node, pinned in
// tests/share/js), over a table of requests: methods with and without a body, a caller-given
// payload hash, the region rule, and keys that need percent-encoding.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "runtime/digest.hpp"
#include "runtime/subprocess.hpp"
#include "share/s3_signer.hpp"
#include "sigv4_oracle.hpp"

namespace quorvane::share {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::kShareTests;
using testing::parse_utc;
using testing::read_json_file;
using testing::run_oracle;

TEST(S3Signer, SignsEveryCaseLikeTheIndependentSigner) {
  fs::path cases_file = kShareTests / "sigv4_cases.json";
  json cases = read_json_file(cases_file);
  json expected = run_oracle(cases_file);
  ASSERT_EQ(expected.size(), cases.size());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json& c = cases[i];
    SCOPED_TRACE(c["name"].get<std::string>());
    std::string endpoint = c["endpoint"];
    EXPECT_EQ(s3_signing_region(endpoint), c["region"].get<std::string>());

    S3Credentials credentials{endpoint, c["bucket"], c["accessKeyId"], c["secretAccessKey"], s3_signing_region(endpoint)};
    std::string hash = c.contains("payloadHash") ? c["payloadHash"].get<std::string>()
                                                 : sha256_hex(c["body"].get<std::string>());
    SignedS3Request signed_request =
        sign_s3_request(credentials, c["method"].get<std::string>(), c["key"].get<std::string>(), hash,
                        parse_utc(c["time"]));

    ASSERT_EQ(signed_request.headers.size(), 3u);
    EXPECT_EQ(signed_request.headers[0], (std::pair<std::string, std::string>{"x-amz-content-sha256",
                                                                             expected[i]["contentSha256"]}));
    EXPECT_EQ(signed_request.headers[1], (std::pair<std::string, std::string>{"x-amz-date", expected[i]["amzDate"]}));
    EXPECT_EQ(signed_request.headers[2],
              (std::pair<std::string, std::string>{"authorization", expected[i]["authorization"]}));
  }
}

TEST(S3Signer, RequestUrlIsPathStyleWithTheEncodedKey) {
  S3Credentials credentials{"https://acct.r2.cloudflarestorage.com//", "my bucket", "id", "secret", "auto"};
  auto signed_request = sign_s3_request(credentials, "PUT", "a/b c~.mp4", empty_payload_hash(),
                                        std::chrono::system_clock::from_time_t(0));
  EXPECT_EQ(signed_request.url, "https://acct.r2.cloudflarestorage.com/my%20bucket/a%2Fb%20c~.mp4");
  EXPECT_EQ(signed_request.host, "acct.r2.cloudflarestorage.com");
}

TEST(S3Signer, UriEncodeKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(s3_uri_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(s3_uri_encode("a/b+c d%"), "a%2Fb%2Bc%20d%25");
  EXPECT_EQ(s3_uri_encode("\xc3\xa9\xff"), "%C3%A9%FF");
  EXPECT_EQ(s3_uri_encode(""), "");
}

}  // namespace
}  // namespace quorvane::share
