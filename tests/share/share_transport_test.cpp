// Both share transports against a TLS fake of the bucket: what goes out on the wire, how
// answers are classified, the error texts, and that no redirect is followed.
#include <gtest/gtest.h>

#include <tuple>

#include "runtime/digest.hpp"
#include "share/share_transport.hpp"
#include "share_fakes.hpp"

namespace quorvane::share {
namespace {

using quorvane::testing::CannedReply;
using quorvane::testing::FakeBucket;

// Sends put, head and delete through both dialects, the Worker with its bearer token and S3 with
// signed requests. Tests of live calls construct a FakeBucket first, then compare each result with
// the requests the bucket recorded in order. A reply queued with reply_next answers the next
// request in place of the bucket's own, which is how failures and redirects are staged. The last
// test has no bucket and routes both hosts to a dead port, so its errors carry no HTTP status.
const std::string kToken = "tok-3f9a";
const std::string kSecret = "s3cr3t/Key+XYZ";

// The result is dereferenced unchecked, so the URL must be one the constructor accepts. Its two
// trailing slashes feed the path check in the Worker test.
ShareTransport worker() { return *worker_transport_new("https://worker.share.test//", kToken); }
ShareTransport s3() {
  return *s3_transport_new("https://s3.share.test", "bucket", "AKID", kSecret, "https://pub.share.test");
}

TEST(ShareTransportNew, RefusesAnythingButAnExactHttpsPrefix) {
  // The scheme is matched byte for byte: a leading space or capital letters are refused, not
  // trimmed or folded. The message echoes the input unchanged, so the empty URL leaves it ending
  // in "got: ".
  for (const std::string url : {"http://w.test", " https://w.test", "HTTPS://w.test", ""}) {
    auto made = worker_transport_new(url, kToken);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), "sync transport: Worker URL must be https://, got: " + url);
  }
  using Case = std::tuple<std::string, std::string, std::string>;
  // Both URLs of the first case are bad and the message names the endpoint, so that one is
  // reported first. The second case needs a good endpoint to reach the public base.
  for (const auto& [endpoint, base, message] : {
           Case{"http://e.test", "http://p.test", "R2 endpoint must be https://, got: http://e.test"},
           Case{"https://e.test", "Https://p.test", "R2 public base URL must be https://, got: Https://p.test"},
           Case{"https://e.test/sub/", "https://p.test", "R2 endpoint must not have a path after its host, got: https://e.test/sub/"},
       }) {
    auto made = s3_transport_new(endpoint, "b", "id", kSecret, base);
    ASSERT_FALSE(made) << endpoint;
    EXPECT_EQ(made.error().text(), "sync transport: " + message);
  }
  // A lone trailing slash is accepted, unlike the /sub/ path above, and the region comes from the
  // host's label after "s3.".
  auto region = s3_transport_new("https://s3.us-west-004.backblazeb2.com/", "b", "id", kSecret, "https://p.test");
  ASSERT_TRUE(region);
  EXPECT_EQ(region->credentials.region, "us-west-004");
}

TEST(WorkerTransport, PutHeadDeleteCarryTheBearerAndUserAgent) {
  FakeBucket bucket;
  auto transport = worker();
  ASSERT_TRUE(put_object(transport, "abc.manifest.json", R"({"a":1})", "application/json"));
  EXPECT_EQ(head_object(transport, "abc.manifest.json"), true);
  ASSERT_TRUE(delete_object(transport, "abc.manifest.json"));
  // A missing object is a successful answer of false, not an error.
  EXPECT_EQ(head_object(transport, "abc.manifest.json"), false);
  ASSERT_TRUE(delete_object(transport, "abc.manifest.json")) << "a 404 on delete is done";

  auto seen = bucket.requests();
  // Fatal on a mismatch, because the lines below index into the list: PUT, HEAD, DELETE, HEAD,
  // DELETE.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/upload/abc.manifest.json") << "trailing slashes of the URL collapse to one";
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].method, "HEAD");
  EXPECT_EQ(seen[2].method, "DELETE");
  for (const auto& request : seen) {
    EXPECT_EQ(request.header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(request.header("User-Agent"), "quorvane/0.1");
  }
}

TEST(S3Transport, SignedRequestsArePathStyleAndHashTheBody) {
  FakeBucket bucket;
  auto transport = s3();
  ASSERT_TRUE(put_object(transport, "k.thumb.jpg", "jpeg bytes", "image/jpeg"));
  ASSERT_TRUE(put_object(transport, "empty", "", "text/plain"));
  EXPECT_EQ(head_object(transport, "k.thumb.jpg"), true);
  ASSERT_TRUE(delete_object(transport, "k.thumb.jpg"));
  // The key is already gone here, and deleting it again must still succeed.
  ASSERT_TRUE(delete_object(transport, "k.thumb.jpg"));
  EXPECT_EQ(head_object(transport, "k.thumb.jpg"), false);
  EXPECT_EQ(bucket.object("empty")->bytes, "");

  auto seen = bucket.requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].path, "/bucket/k.thumb.jpg");
  EXPECT_EQ(seen[0].header("x-amz-content-sha256"), sha256_hex("jpeg bytes"));
  EXPECT_EQ(seen[0].header("Content-Type"), "image/jpeg");
  // Index 2 is the HEAD, after the two PUTs; a request without a body carries the hash of empty
  // input.
  EXPECT_EQ(seen[2].header("x-amz-content-sha256"), std::string(empty_payload_hash()));
  for (const auto& request : seen) {
    EXPECT_EQ(request.header("Host"), "s3.share.test");
    EXPECT_TRUE(request.header("Authorization").starts_with("AWS4-HMAC-SHA256 Credential=AKID/"));
    // The signing date sits between the key id and this scope and changes from day to day, so the
    // header is matched in two pieces around it. This endpoint names no region, hence "auto".
    EXPECT_NE(request.header("Authorization").find("/auto/s3/aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature="),
              std::string::npos);
    EXPECT_EQ(request.header("User-Agent"), "") << "S3 requests set no user agent of their own";
  }
}

TEST(ShareTransport, StatusErrorsNameTheDialectMethodKeyAndBody) {
  FakeBucket bucket;
  struct Case {
    ShareTransport transport;
    CannedReply reply;
    std::string expected;
  };
  // The bytes of the 500 reply are not valid UTF-8, so the text stops after the colon. The 404
  // case shows that a missing key, fine for HEAD and DELETE, is an error for PUT.
  std::vector<Case> cases = {
      {worker(), {401, R"({"ok":false,"error":"Unauthorized"})"},
       R"(sync transport: Worker PUT k failed (401): {"ok":false,"error":"Unauthorized"})"},
      {s3(), {403, "<Error><Code>SignatureDoesNotMatch</Code></Error>"},
       "sync transport: R2 PUT k failed (403): <Error><Code>SignatureDoesNotMatch</Code></Error>"},
      {s3(), {500, "\xff\xfe not text"}, "sync transport: R2 PUT k failed (500): "},
      {worker(), {404, "not found"}, "sync transport: Worker PUT k failed (404): not found"},
  };
  for (const auto& c : cases) {
    bucket.reply_next(c.reply);
    auto done = put_object(c.transport, "k", "bytes", "text/plain");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), core::CoreError::Kind::Transport);
    EXPECT_EQ(done.error().text(), c.expected);
  }
  bucket.reply_next({500, "down"});
  auto head = head_object(s3(), "k");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().text(), "sync transport: R2 HEAD k failed (500): ") << "a HEAD answer has no body";
}

TEST(ShareTransport, RedirectsAreNeverFollowed) {
  FakeBucket bucket;
  for (auto transport : {worker(), s3()}) {
    // The target is a host the fake itself serves, so a followed redirect would show up as a third
    // request in the count below.
    bucket.reply_next({307, "", "https://worker.share.test/elsewhere"});
    auto done = delete_object(transport, "k");
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().text().find("failed (307)"), std::string::npos) << done.error().text();
  }
  EXPECT_EQ(bucket.requests().size(), 2u) << "the redirect target was never asked";
}

TEST(ShareTransport, RequestFailuresKeepSecretsOutOfTheText) {
  // No fake: nothing listens where the host map would send the request.
  set_http_overrides({.routes = {{"worker.share.test", 443, "127.0.0.1", 1}, {"s3.share.test", 443, "127.0.0.1", 1}}});
  auto worker_put = put_object(worker(), "k", "x", "text/plain");
  auto s3_delete = delete_object(s3(), "k");
  // Reset before the first ASSERT: a fatal failure returns from the test at once and would leave
  // the dead routes in place for later tests.
  set_http_overrides({});
  ASSERT_FALSE(worker_put);
  ASSERT_FALSE(s3_delete);
  EXPECT_TRUE(worker_put.error().text().starts_with("sync transport: Worker PUT k request failed: could not connect"))
      << worker_put.error().text();
  EXPECT_TRUE(s3_delete.error().text().starts_with("sync transport: R2 DELETE k request failed: "));
  for (const auto& text : {worker_put.error().text(), s3_delete.error().text()}) {
    EXPECT_EQ(text.find(kToken), std::string::npos);
    EXPECT_EQ(text.find(kSecret), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvane::share
