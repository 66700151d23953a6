// Sharing end to end against the TLS fake bucket: uploads through both transports (one request,
// and the Worker's multipart routes for a large sparse file), how failures settle, a share
// revoked while its bytes go up, revoke and the objects other shares still use, the expiry sweep
// on the virtual clock, the manifest refresh, offload and fetching the bytes back, received
// links, and the settings the page may see.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <sstream>

#include "core/app_state.hpp"
#include "core/devtools_captures.hpp"
#include "devtools/redaction.hpp"
#include "devtools/redaction_cases.hpp"
#include "devtools/session_log.hpp"
#include "core/share_rows.hpp"
#include "core/startup_upkeep.hpp"
#include "share/subsystem.hpp"
#include "share/received_links.hpp"
#include "share/share_expiry.hpp"
#include "share/share_refresh.hpp"
#include "share/share_stop.hpp"
#include "share_fixture.hpp"
#include "shell/library_events.hpp"
#include "sigv4_oracle.hpp"
#include "runtime/subprocess.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::testing {
namespace {

using nlohmann::json;

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string amz_date_iso(const std::string& amz) {  // 20261215T190715Z -> 2026-12-15T19:07:15Z
  return amz.substr(0, 4) + "-" + amz.substr(4, 2) + "-" + amz.substr(6, 2) + "T" + amz.substr(9, 2) + ":" +
         amz.substr(11, 2) + ":" + amz.substr(13, 2) + "Z";
}

class ShareJobs : public ShareTest {
 protected:
  json share(const std::string& id, const std::string& ttl = "0") {
    auto answer = invoke("share_media", R"({"id":")" + id + R"(","ttlDays":)" + ttl + "}");
    EXPECT_TRUE(answer.ok) << answer;
    return answer.ok ? json::parse(answer.json) : json();
  }
  json manifest_of(const std::string& sha) {
    auto object = bucket_.object(sha + ".manifest.json");
    EXPECT_TRUE(object) << "no manifest for " << sha;
    return object ? json::parse(object->bytes) : json();
  }
  std::vector<std::string> methods_and_paths() {
    std::vector<std::string> out;
    for (const auto& request : bucket_.requests()) out.push_back(request.method + " " + request.path);
    return out;
  }
};

TEST_F(ShareJobs, ShareMediaChecksTheItemAndTakesItsDaysAsGiven) {
  std::string id = add_clip("d.mp4", "days bytes");
  EXPECT_EQ(invoke("share_media", R"({"id":")" + id + R"("})"),
            error("sync transport: Sharing not configured — connect Cloudflare (or add R2 credentials) in Settings"));
  configure_worker();
  auto fraction = invoke("share_media", R"({"id":")" + id + R"(","ttlDays":1.5})");
  EXPECT_FALSE(fraction.ok);
  EXPECT_NE(fraction.json.find("invalid args `ttlDays` for command `share_media`"), std::string::npos) << fraction;
  EXPECT_EQ(column(id, "r2_state"), "local") << "refused before anything changed";
  // Days past what a date can hold would be stored as no expiry at all: refused, nothing changed.
  for (const std::string days : {"99999999", "4294967296", "9223372036854775807"}) {
    auto too_long = invoke("share_media", R"({"id":")" + id + R"(","ttlDays":)" + days + "}");
    EXPECT_EQ(too_long, error("invalid share operation: ttlDays " + days +
                              " is too many days: the link's expiry would fall after the year 9999. Give fewer days, "
                              "or 0 to keep the link until it is revoked."));
    EXPECT_EQ(column(id, "r2_state"), "local") << days;
  }

  json first = share(id, "null");
  EXPECT_EQ(first["state"], "uploading");
  EXPECT_EQ(first["expiresAt"], nullptr) << "no days: kept until revoked";
  wait_settled(id);
  bucket_.forget_requests();
  json retimed = share(id, "7");
  EXPECT_EQ(retimed["state"], "synced") << "a finished share only gets a new time";
  EXPECT_TRUE(retimed["expiresAt"].is_string());
  EXPECT_EQ(column(id, "share_ttl_days"), "7");
  wait_until([&] { return !bucket_.requests().empty(); }, "the manifest with the new expiry");
  for (const auto& request : bucket_.requests()) EXPECT_FALSE(request.path.ends_with(".mp4")) << request.path;
  wait_until([&] { return manifest_of(sha_of(id))["expiresAt"].is_string(); }, "the expiry in the manifest");

  std::string gone = add_clip("g.mp4", "gone bytes");
  std::filesystem::remove(media_root_ / "g.mp4");
  EXPECT_EQ(invoke("share_media", R"({"id":")" + gone + R"("})"),
            error("not found: no local file for media item " + gone + " — keep a local copy before sharing it out"));
  exec("UPDATE media_items SET deleted_at = datetime('now') WHERE id = '" + gone + "'");
  EXPECT_EQ(invoke("share_media", R"({"id":")" + gone + R"("})"), error("not found: media item " + gone + " not found"));
}

TEST_F(ShareJobs, AnItemIsPublishedThroughEachTransport) {
  for (bool worker : {true, false}) {
    SCOPED_TRACE(worker ? "worker" : "s3");
    for (auto key : {"worker_url", "worker_token", "r2_endpoint", "r2_bucket", "r2_access_key_id", "r2_secret_access_key"}) set(key, "");
    worker ? configure_worker() : configure_s3();
    bucket_.forget_requests();
    std::string bytes = std::string(300'000, 'v') + (worker ? "w" : "s");
    std::string id = add_clip(worker ? "clip-w.MP4" : "clip-s.mp4", bytes);
    std::string sha = sha_of(id);
    std::filesystem::create_directories(media_root_ / "thumbnails");
    std::ofstream(media_root_ / "thumbnails" / (sha + ".jpg")) << "jpeg";
    exec("UPDATE media_items SET thumb_path = 'thumbnails/" + sha + ".jpg' WHERE id = '" + id + "'");

    json reply = share(id);
    EXPECT_EQ(reply, json::parse(R"({"id":")" + id + R"(","state":"uploading","url":"https://pub.share.test/)" + sha +
                                 R"(.mp4","pageUrl":"https://share.quorvane.app/?b=pub.share.test&c=)" + sha +
                                 R"(&e=mp4","expiresAt":null})"));
    wait_settled(id);
    ASSERT_TRUE(has_event("share:synced", id));
    EXPECT_EQ(column(id, "r2_state"), "synced");
    EXPECT_EQ(column(id, "r2_key"), sha + ".mp4");
    EXPECT_TRUE(column(id, "share_manifest_at"));
    EXPECT_EQ(bucket_.object(sha + ".mp4")->sha256, sha);
    EXPECT_EQ(bucket_.object(sha + ".mp4")->content_type, "video/mp4");
    EXPECT_EQ(bucket_.object(sha + ".thumb.jpg")->bytes, "jpeg");
    json manifest = manifest_of(sha);
    EXPECT_EQ(manifest["upload"]["state"], "complete");
    EXPECT_EQ(manifest["poster"], sha + ".thumb.jpg");
    EXPECT_EQ(manifest["title"], "Demo");

    std::string prefix = worker ? "/upload/" : "/bucket/";
    EXPECT_EQ(methods_and_paths(), (std::vector<std::string>{
                                       "PUT " + prefix + sha + ".thumb.jpg", "PUT " + prefix + sha + ".manifest.json",
                                       "HEAD " + prefix + sha + ".mp4", "PUT " + prefix + sha + ".mp4",
                                       "PUT " + prefix + sha + ".manifest.json"}));
    auto progress = events("share:progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_LE(progress.size(), 100u);
    EXPECT_EQ(progress.back()["sent"], bytes.size());
    EXPECT_EQ(progress.back()["total"], bytes.size());

    if (!worker) {
      // Every signature the fake received, signed again by the independent signer.
      json cases = json::array();
      for (const auto& request : bucket_.requests()) {
        cases.push_back({{"name", request.method + " " + request.path},
                         {"endpoint", "https://s3.share.test"},
                         {"region", "auto"},
                         {"bucket", "bucket"},
                         {"key", httplib::detail::decode_url(request.path.substr(8), false)},
                         {"method", request.method},
                         {"payloadHash", request.header("x-amz-content-sha256")},
                         {"time", amz_date_iso(request.header("x-amz-date"))},
                         {"accessKeyId", "AKIDTEST"},
                         {"secretAccessKey", kSecret}});
      }
      TempDir dir;
      std::ofstream(dir.path() / "cases.json") << cases.dump();
      json expected = run_oracle(dir.path() / "cases.json");
      auto seen = bucket_.requests();
      ASSERT_EQ(expected.size(), seen.size());
      for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].header("Authorization"), expected[i]["authorization"]) << cases[i]["name"];
      }
    }
  }
}

TEST_F(ShareJobs, ALargeFileGoesThroughTheWorkersMultipartRoutes) {
  configure_worker();
  const std::uint64_t size = 150ull << 20;
  std::string id = add_sparse_clip("big.mp4", size);
  std::string sha = sha_of(id);
  share(id);
  wait_settled(id);
  ASSERT_TRUE(has_event("share:synced", id));
  auto object = bucket_.object(sha + ".mp4");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->size, size);
  EXPECT_EQ(object->sha256, sha);
  std::vector<std::uint64_t> parts;
  for (const auto& request : bucket_.requests()) {
    if (request.method == "PUT" && request.path.find("?part=") != std::string::npos) parts.push_back(request.body_size);
  }
  EXPECT_EQ(parts, (std::vector<std::uint64_t>{64ull << 20, 64ull << 20, 22ull << 20}));
  auto progress = events("share:progress");
  EXPECT_LE(progress.size(), 100u);
  EXPECT_EQ(progress.back()["sent"], size) << "parts share one counter";
  EXPECT_EQ(bucket_.open_uploads(), 0u);
}

TEST_F(ShareJobs, FailuresSettleByHowFarThePublicationGot) {
  configure_worker();
  struct Case {
    std::string name;
    std::function<bool(const SeenRequest&)> fails;  // requests answered `status`
    int status;
    std::string state;
    bool key_kept;
  };
  auto put_of = [](std::string suffix) {
    return [suffix](const SeenRequest& r) { return r.method == "PUT" && r.path.ends_with(suffix); };
  };
  auto first_manifest_and_deletes = [](const SeenRequest& r) {
    return (r.method == "PUT" && r.path.ends_with(".manifest.json")) || r.method == "DELETE";
  };
  std::vector<Case> cases = {
      {"poster refused: shared without it", put_of(".thumb.jpg"), 500, "synced", true},
      {"first manifest refused: nothing stays", put_of(".manifest.json"), 500, "local", false},
      {"first manifest and its clean-up refused: left to the sweep", first_manifest_and_deletes, 500, "expired", true},
      {"media refused after the page went out: resumable", put_of(".mp4"), 500, "interrupted", true},
      // Asking again can't mend a request the bucket calls wrong: the page comes down again.
      {"media refused for good after the page went out: not resumed", put_of(".mp4"), 413, "local", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = add_clip("f" + std::to_string(++n) + ".mp4", "bytes of case " + c.name);
    std::string sha = sha_of(id);
    std::ofstream(media_root_ / ("t" + std::to_string(n) + ".jpg")) << "jpeg";
    exec("UPDATE media_items SET thumb_path = 't" + std::to_string(n) + ".jpg' WHERE id = '" + id + "'");
    bucket_.reply_when([&](const SeenRequest& r) -> std::optional<CannedReply> {
      if (c.fails(r)) return CannedReply{c.status, "refused"};
      return std::nullopt;
    });
    share(id);
    wait_settled(id);
    bucket_.reply_when(nullptr);
    EXPECT_EQ(column(id, "r2_state"), c.state);
    EXPECT_EQ(column(id, "r2_key").has_value(), c.key_kept);
    EXPECT_EQ(has_event("share:synced", id), c.state == "synced");
    if (c.state == "local") {
      EXPECT_FALSE(bucket_.object(sha + ".thumb.jpg")) << "the poster came down again";
      EXPECT_FALSE(bucket_.object(sha + ".manifest.json")) << "and the page";
    }
  }
}

TEST_F(ShareJobs, AWorkerWithoutMultipartRoutesLeavesTheShareResumable) {
  configure_worker();
  bucket_.without_multipart();
  std::string id = add_sparse_clip("over.mp4", 104'857'601);
  share(id);
  wait_settled(id);
  EXPECT_EQ(column(id, "r2_state"), "interrupted");
  EXPECT_TRUE(bucket_.object(sha_of(id) + ".manifest.json")) << "the page went out first";
}

TEST_F(ShareJobs, AShareRevokedWhileItsBytesGoUpIsNeverReportedSynced) {
  configure_worker();
  std::string id = add_clip("r.mp4", std::string(50'000, 'r'));
  std::string sha = sha_of(id);
  std::atomic<bool> revoked{false};
  bucket_.before_reply([&](const SeenRequest& r) {
    if (r.method == "PUT" && r.path == "/upload/" + sha + ".mp4" && !revoked.exchange(true)) {
      auto done = share::stop_share(store(), id, true);
      EXPECT_TRUE(done) << done.error().text();
    }
  });
  share(id);
  // A stop the user asked for is neither a failure nor a live link: only the library reloads.
  wait_until([&] { auto reasons = library_changes(); return !reasons.empty() && reasons.back() == "share-revoked"; },
             "the upload's end");
  bucket_.before_reply(nullptr);
  EXPECT_FALSE(has_event("share:synced", id));
  EXPECT_FALSE(has_event("share:failed", id));
  EXPECT_EQ(column(id, "r2_state"), "local");
  EXPECT_EQ(bucket_.keys(), std::vector<std::string>{}) << "what the upload put up came down again";
}

TEST_F(ShareJobs, RevokeTakesDownItsObjectsButNotThoseAnotherShareUses) {
  configure_worker();
  std::string a = add_clip("a.mp4", "the same bytes");
  std::string b = add_clip("b.mp4", "the same bytes");
  std::string c = add_clip("c.mp4", "other bytes");
  for (const auto& id : {a, b, c}) {
    share(id);
    wait_settled(id);
  }
  std::string sha = sha_of(a);
  auto revoke = invoke("revoke_share", R"({"id":")" + a + R"("})");
  ASSERT_TRUE(revoke.ok) << revoke;
  EXPECT_EQ(json::parse(revoke.json), json::parse(R"({"id":")" + a + R"(","state":"local","url":null,"pageUrl":null,"expiresAt":null})"));
  EXPECT_EQ(column(a, "r2_state"), "local");
  EXPECT_EQ(column(b, "r2_state"), "synced");
  EXPECT_TRUE(bucket_.object(sha + ".mp4")) << "b still serves these bytes";
  EXPECT_TRUE(bucket_.object(sha + ".manifest.json"));

  std::string other = sha_of(c);
  bucket_.forget_requests();
  ASSERT_TRUE(invoke("revoke_share", R"({"id":")" + c + R"("})").ok);
  EXPECT_EQ(methods_and_paths(), (std::vector<std::string>{
                                     "DELETE /upload/" + other + ".mp4", "DELETE /upload/" + other + ".manifest.json",
                                     "DELETE /upload/" + other + ".html", "DELETE /upload/" + other + ".devtools.jsonl",
                                     "DELETE /upload/" + other + ".thumb.jpg"}));
  EXPECT_FALSE(bucket_.object(other + ".mp4"));
  EXPECT_EQ(library_changes().back(), "share-revoked");
}

TEST_F(ShareJobs, ExpiredSharesAreSweptOnTheClockAndRefusedDeletesRetried) {
  configure_worker();
  std::string synced = add_clip("e1.mp4", "expiring bytes");
  std::string interrupted = add_clip("e2.mp4", "interrupted bytes");
  std::string forever = add_clip("e3.mp4", "kept bytes");
  for (const auto& id : {synced, interrupted, forever}) {
    share(id, "3");
    wait_settled(id);
  }
  exec("UPDATE media_items SET share_expires_at = '2000-01-01T00:00:00Z' WHERE id IN ('" + synced + "', '" +
       interrupted + "')");
  exec("UPDATE media_items SET r2_state = 'interrupted' WHERE id = '" + interrupted + "'");

  // A refused login is not final: the row waits, visible, for the account to come back.
  bucket_.reply_when([](const SeenRequest& r) -> std::optional<CannedReply> {
    if (r.method == "DELETE") return CannedReply{401, R"({"ok":false,"error":"Unauthorized"})"};
    return std::nullopt;
  });
  VirtualClock clock;
  share::ShareExpirySweeper sweeper(app_, clock);
  auto sweeps_done = [&] { return bucket_.requests().size(); };
  std::size_t before = sweeps_done();
  // Each tick: the sweeper is asleep on the clock, then 15 s pass.
  auto tick = [&] {
    wait_until([&] { return clock.pending_timers() > 0; }, "the sweeper's sleep");
    clock.advance(std::chrono::seconds(15));
  };
  tick();
  wait_until([&] { return sweeps_done() >= before + 2; }, "the first sweep's deletes");
  EXPECT_EQ(column(synced, "r2_state"), "expired");
  EXPECT_TRUE(column(synced, "r2_key")) << "kept for the next tick";

  bucket_.reply_when(nullptr);
  tick();
  wait_until([&] { return !column(synced, "r2_key") && !column(interrupted, "r2_key"); }, "the retried sweep");
  sweeper.stop();
  EXPECT_EQ(column(interrupted, "r2_state"), "expired") << "an interrupted share's link does not outlive its time";
  EXPECT_FALSE(bucket_.object(sha_of(synced) + ".mp4"));
  EXPECT_FALSE(bucket_.object(sha_of(interrupted) + ".manifest.json"));
  EXPECT_EQ(column(forever, "r2_state"), "synced");
  EXPECT_TRUE(bucket_.object(sha_of(forever) + ".mp4"));
  auto reasons = library_changes();
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "share-expired"), reasons.end());
}

// A refused login (401, 403) is never given up: giving up would leave the objects public. The
// share stays expired with its key, listed as still public with the refusal as its reason, and
// comes down once the account answers again.
TEST_F(ShareJobs, RefusedLoginsAreNeverGivenUp) {
  configure_worker();
  std::string id = add_clip("b1.mp4", "backed-off bytes");
  share(id, "3");
  wait_settled(id);
  exec("UPDATE media_items SET share_expires_at = '2000-01-01T00:00:00Z' WHERE id = '" + id + "'");
  for (int status : {403, 401}) {
    SCOPED_TRACE(status);
    bucket_.reply_when([&](const SeenRequest& r) -> std::optional<CannedReply> {
      if (r.method == "DELETE") return CannedReply{status, R"({"ok":false,"error":"Forbidden"})"};
      return std::nullopt;
    });
    for (int sweep = 0; sweep < 3; ++sweep) {
      auto swept = share::sweep_expired_shares(store());
      ASSERT_TRUE(swept) << swept.error().text();
      EXPECT_EQ(swept->swept, 0u);
      EXPECT_EQ(swept->left_up, 1u);
      EXPECT_EQ(column(id, "r2_state"), "expired");
      EXPECT_TRUE(column(id, "r2_key")) << "never given up: the objects would stay public";
    }
  }
  bucket_.reply_when(nullptr);
  auto swept = share::sweep_expired_shares(store());
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->swept, 1u);
  EXPECT_FALSE(column(id, "r2_key"));
  EXPECT_FALSE(bucket_.object(sha_of(id) + ".mp4"));
}

// The bucket's copy of a recording's DevTools log is the redacted log: no piece of any secret of
// any case or variant reaches it, and what is not secret arrives unchanged; and the manifest names the browser without this machine's profile folder.
TEST_F(ShareJobs, TheSharedDevtoolsLogCarriesNoSecretAndTheManifestNoLocalPath) {
  configure_worker();
  const std::string id = add_clip("dev.mp4", "a recording with its DevTools log");
  const std::string sha = sha_of(id);
  const std::string window_id = "chromium (/home/u/profile)";
  std::vector<std::string> secrets;
  {
    std::filesystem::create_directories(media_root_ / "devtools");
    auto log = devtools::open_session_log(media_root_ / "devtools" / (sha + ".jsonl"), {"Docs", 42, window_id}, 1'000'000);
    ASSERT_TRUE(log) << log.error();
    devtools::open_span(*log, 1'000'000);
    std::vector<devtools::TimedEvent> batch;
    for (const auto& c : secret_cases()) {
      for (const auto& secret : c.secrets) {
        for (auto& piece : secret_pieces(secret)) secrets.push_back(std::move(piece));
      }
      for (auto& variant : variants_of(c.event)) batch.push_back({std::move(variant.event), 1'000'001 + batch.size()});
    }
    for (const auto& control : harmless_controls()) batch.push_back({control.event, 1'000'001 + batch.size()});
    const std::size_t sent = batch.size();
    EXPECT_EQ(devtools::ingest_devtools_batch(*log, std::move(batch)).accepted, sent);
    ASSERT_TRUE(core::upsert_devtools_capture(store(), id, "devtools/" + sha + ".jsonl", window_id, "Docs",
                                              devtools::counts_json(*log)));
  }
  share(id);
  wait_settled(id);
  ASSERT_TRUE(has_event("share:synced", id));
  const auto copy = bucket_.object(sha + ".devtools.jsonl");
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->bytes.find(devtools::kRedacted), std::string::npos);
  for (const auto& secret : secrets) EXPECT_EQ(copy->bytes.find(secret), std::string::npos) << secret;
  // The controls come through as they were sent, after the secrets' lines.
  const auto controls = harmless_controls();
  std::vector<json> lines;
  std::istringstream text(copy->bytes);
  for (std::string line; std::getline(text, line);) lines.push_back(json::parse(line));
  ASSERT_GE(lines.size(), controls.size());
  for (std::size_t i = 0; i < controls.size(); ++i) {
    json written = lines[lines.size() - controls.size() + i];
    written.erase("offsetMs");
    EXPECT_EQ(written, controls[i].event) << controls[i].name;
  }
  const json manifest = manifest_of(sha);
  EXPECT_EQ(manifest["devtools"]["browserBundleId"], "chromium");
  EXPECT_EQ(manifest.dump().find("/home/u"), std::string::npos) << manifest.dump();
}

// A share past its time whose objects can't come down (the bucket does not answer) is expired,
// never "synced", and the share list says it is still public and why; the sweeper tries again
// with backoff (ticks 1, 2, 4, 8, ...), and once the bucket answers the share comes down.
TEST_F(ShareJobs, AShareThatCannotBeTakenDownIsListedAsStillPublicAndRetriedWithBackoff) {
  configure_worker();
  const std::string id = add_clip("late.mp4", "bytes that outlive their time");
  share(id, "3");
  wait_settled(id);
  exec("UPDATE media_items SET share_expires_at = '2000-01-01T00:00:00Z' WHERE id = '" + id + "'");
  bucket_.reply_when([](const SeenRequest& r) -> std::optional<CannedReply> {
    if (r.method == "DELETE") return CannedReply{503, R"({"ok":false,"error":"Service Unavailable"})"};
    return std::nullopt;
  });
  auto deletes = [&] {
    std::size_t n = 0;
    for (const auto& request : bucket_.requests()) n += request.method == "DELETE" ? 1 : 0;
    return n;
  };
  VirtualClock clock;
  share::ShareExpirySweeper sweeper(app_, clock);
  auto asleep = [&] { wait_until([&] { return clock.pending_timers() > 0; }, "the sweeper's sleep"); };
  std::vector<int> tried_at;
  for (int tick = 1; tick <= 8; ++tick) {
    asleep();
    const std::size_t before = deletes();
    clock.advance(std::chrono::seconds(15));
    asleep();
    if (deletes() > before) tried_at.push_back(tick);
    if (tick == 1) {
      auto listed = invoke("list_shares", "{}");
      ASSERT_TRUE(listed.ok) << listed;
      const json shares = json::parse(listed.json);
      ASSERT_EQ(shares.size(), 1u) << shares;
      EXPECT_EQ(shares[0]["state"], "expired");
      EXPECT_TRUE(shares[0]["url"].is_string()) << "still public";
      ASSERT_TRUE(shares[0]["takedownError"].is_string()) << shares;
      EXPECT_NE(shares[0]["takedownError"].get<std::string>().find("503"), std::string::npos) << shares;
    }
  }
  EXPECT_EQ(tried_at, (std::vector<int>{1, 2, 4, 8}));

  bucket_.reply_when(nullptr);
  for (int tick = 9; tick <= 16 && column(id, "r2_key"); ++tick) {
    asleep();
    clock.advance(std::chrono::seconds(15));
    asleep();
  }
  sweeper.stop();
  EXPECT_FALSE(column(id, "r2_key")) << "taken down at the next try";
  EXPECT_FALSE(bucket_.object(sha_of(id) + ".mp4"));
  auto listed = invoke("list_shares", "{}");
  ASSERT_TRUE(listed.ok) << listed;
  EXPECT_FALSE(json::parse(listed.json)[0].contains("takedownError")) << listed.json;
}

TEST_F(ShareJobs, OddFileNamesGiveKeysAndLinksThatResolve) {
  for (bool worker : {true, false}) {
    SCOPED_TRACE(worker ? "worker" : "s3");
    worker ? configure_worker() : configure_s3();
    if (!worker) set("worker_url", "");
    for (const std::string name : {"odd.mp4#1", "odd2.we b", "clip.mp4?x=1"}) {
      SCOPED_TRACE(name);
      std::string id = add_clip((worker ? "w-" : "s-") + name, "bytes of " + name + (worker ? " w" : " s"));
      std::string sha = sha_of(id);
      json reply = share(id);
      EXPECT_EQ(reply["url"], "https://pub.share.test/" + sha + ".mp4") << "the media type's own extension";
      EXPECT_EQ(reply["pageUrl"], "https://share.quorvane.app/?b=pub.share.test&c=" + sha + "&e=mp4");
      wait_settled(id);
      ASSERT_TRUE(has_event("share:synced", id));
      EXPECT_EQ(column(id, "r2_key"), sha + ".mp4");
      // The link answers with the bytes.
      HttpRequest get;
      get.url = reply["url"].get<std::string>();
      auto fetched = send(get);
      ASSERT_TRUE(fetched) << fetched.error();
      EXPECT_EQ(fetched->status, 200);
      EXPECT_EQ(fetched->body, "bytes of " + name + (worker ? " w" : " s"));
    }
  }

  // A row an older version keyed after the odd name can never be published: it fails for good
  // with its reason, its objects come down, and it is not left to be resumed at every start.
  configure_worker();
  std::string legacy = add_clip("legacy.we b", "legacy odd bytes");
  std::string sha = sha_of(legacy);
  exec("UPDATE media_items SET r2_state = 'uploading', r2_key = sha256 || '.we b' WHERE id = '" + legacy + "'");
  bucket_.put(sha + ".manifest.json", "{}");
  share::run_share_upload(app_, legacy);
  EXPECT_EQ(column(legacy, "r2_state"), "local");
  EXPECT_FALSE(column(legacy, "r2_key"));
  EXPECT_FALSE(bucket_.object(sha + ".manifest.json"));
  auto failed = events("share:failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back()["id"], legacy);
  EXPECT_NE(failed.back()["error"].get<std::string>().find("can't be used in a link"), std::string::npos)
      << failed.back();
  EXPECT_EQ(*core::live_interrupted_uploads(store()), std::vector<std::string>{});
  // Shared again, it takes a key that works.
  EXPECT_EQ(share(legacy)["url"], "https://pub.share.test/" + sha + ".mp4");
  wait_until([&] { return has_event("share:synced", legacy); }, "the share made again");
  EXPECT_EQ(column(legacy, "r2_state"), "synced");
  EXPECT_EQ(column(legacy, "r2_key"), sha + ".mp4");
}

TEST_F(ShareJobs, AManifestSaysWhatHoldsForEveryRowWithItsBytes) {
  configure_worker();
  struct Case {
    std::string name;
    std::string b_days, a_days;  // B is shared first, then A (the same bytes)
    std::function<void(const std::string& a, const std::string& b)> then;
    char expiry;  // the manifest's expiresAt at the end: '-' none, 'A' or 'B' that row's
  };
  auto nothing = [](const std::string&, const std::string&) {};
  auto expire = [this](const std::string& id) {
    exec("UPDATE media_items SET share_expires_at = '2000-01-01T00:00:00Z' WHERE id = '" + id + "'");
    auto swept = share::sweep_expired_shares(store());
    ASSERT_TRUE(swept) << swept.error().text();
  };
  const std::vector<Case> cases = {
      {"B kept until revoked, A for a day", "0", "1", nothing, '-'},
      {"B kept until revoked, A expired", "0", "1", [&](auto& a, auto&) { expire(a); }, '-'},
      {"B for three days, A for one", "3", "1", nothing, 'B'},
      {"B kept until revoked and then revoked", "0", "1",
       [&](auto&, auto& b) { ASSERT_TRUE(invoke("revoke_share", R"({"id":")" + b + R"("})").ok); }, 'A'},
      {"B for three days and then expired", "3", "1", [&](auto&, auto& b) { expire(b); }, 'A'},
      {"A retimed to be kept until revoked", "3", "1", [&](auto& a, auto&) { share(a, "0"); }, '-'},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = "twin bytes " + std::to_string(++n);
    std::string b = add_clip("b" + std::to_string(n) + ".mp4", bytes);
    std::string a = add_clip("a" + std::to_string(n) + ".mp4", bytes);
    share(b, c.b_days);
    wait_settled(b);
    share(a, c.a_days);
    wait_settled(a);
    c.then(a, b);
    std::string sha = sha_of(a);
    std::optional<std::string> expected = c.expiry == 'A' ? column(a, "share_expires_at")
                                          : c.expiry == 'B' ? column(b, "share_expires_at")
                                                            : std::nullopt;
    ASSERT_TRUE(c.expiry == '-' || expected);
    // A re-timed share republishes in the background; a row that left the share makes the
    // others' manifests stale, and a refresh pass writes them again.
    wait_until([&] {
      share::refresh_stale_share_manifests(app_);
      json manifest = manifest_of(sha);
      return expected ? manifest["expiresAt"] == *expected : manifest["expiresAt"].is_null();
    }, "the manifest's expiry");
    EXPECT_TRUE(bucket_.object(sha + ".mp4")) << "the bytes stay while a row keeps them";
  }
}

TEST_F(ShareJobs, ARenameRepublishesTheManifestWithItsPoster) {
  configure_worker();
  std::string id = add_clip("m.mp4", "manifest bytes");
  std::string sha = sha_of(id);
  std::ofstream(media_root_ / "m.jpg") << "jpeg";
  exec("UPDATE media_items SET thumb_path = 'm.jpg' WHERE id = '" + id + "'");
  share(id);
  wait_settled(id);
  ASSERT_TRUE(has_event("share:synced", id));

  auto refresher = std::make_shared<share::ManifestRefreshWorker>(app_);
  app_.state().manage(std::make_shared<shell::ManifestRefresher>(shell::ManifestRefresher{[refresher] { refresher->request(); }}));
  // The same second as the publication counts as a change.
  exec("UPDATE media_items SET title = 'Renamed', updated_at = share_manifest_at WHERE id = '" + id + "'");
  shell::emit_library_changed(app_, "rename");
  wait_until([&] { return !events("share:refreshed").empty(); }, "the refresh pass");
  refresher->stop();
  EXPECT_EQ(events("share:refreshing").front()["ids"], json::array({id}));
  EXPECT_EQ(events("share:refreshed").front()["count"], 1);
  json manifest = manifest_of(sha);
  EXPECT_EQ(manifest["title"], "Renamed");
  EXPECT_TRUE(manifest["poster"].is_null()) << "a refresh names no poster";
  EXPECT_EQ(manifest["upload"]["state"], "complete");
}

TEST_F(ShareJobs, OffloadChecksTheBucketCopyAndTheBytesComeBackVerified) {
  configure_worker();
  std::string bytes(70'000, 'o');
  std::string id = add_clip("off.mp4", bytes);
  std::string sha = sha_of(id);
  auto refused = invoke("offload_media", R"({"id":")" + id + R"("})");
  EXPECT_EQ(refused, error("invalid share operation: only a clip whose share has finished uploading can be offloaded"));
  share(id);
  wait_settled(id);

  bucket_.erase(sha + ".mp4");
  auto missing = invoke("offload_media", R"({"id":")" + id + R"("})");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("the cloud copy isn't there"), std::string::npos) << missing;
  EXPECT_TRUE(std::filesystem::exists(media_root_ / "off.mp4")) << "the only copy stays";

  bucket_.put(sha + ".mp4", bytes, "video/mp4");
  auto offloaded = invoke("offload_media", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(offloaded.ok) << offloaded;
  json item = json::parse(offloaded.json);
  EXPECT_EQ(item["relPath"], "");
  EXPECT_EQ(item["sharedFromUrl"], "https://pub.share.test/" + sha + ".mp4");
  EXPECT_EQ(item["remotePlayback"], true);
  EXPECT_FALSE(std::filesystem::exists(media_root_ / "off.mp4"));
  EXPECT_EQ(library_changes().back(), "offload");
  EXPECT_EQ(invoke("revoke_share", R"({"id":")" + id + R"("})"),
            error("invalid share operation: This is the only copy of this recording. Keep a local copy before you "
                  "stop sharing, or delete the recording outright."));

  auto fetched = invoke("fetch_shared_bytes", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(fetched.ok) << fetched;
  EXPECT_EQ(json::parse(fetched.json)["relPath"], sha + ".mp4");
  EXPECT_EQ(column(id, "r2_state"), "synced") << "an own share keeps its state";
  std::ifstream in(media_root_ / (sha + ".mp4"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  EXPECT_EQ(library_changes().back(), "keep-local");
}

TEST_F(ShareJobs, ReceivedLinksAreCheckedAddedOnceAndFetchedOnlyWhenTheyHashRight) {
  const std::string bytes = "received clip bytes";
  const std::string sha = sha256_hex(bytes);
  const std::string link = "https://pub.share.test/" + sha + ".mp4";
  json manifest = {{"sha256", upper(sha)},
                   {"title", "<img src=x onerror=alert(1)>"},
                   {"sharerName", "Mallory"},
                   {"durationMs", 1200},
                   {"transcript", {{"text", "hello there"}, {"segments", json::array({{{"speaker", "Ann"}, {"text", "hello"}}})}}}};
  bucket_.put(sha + ".manifest.json", manifest.dump(), "application/json");

  auto added = invoke("add_shared_link", R"({"url":"  )" + link + R"(  "})");
  ASSERT_TRUE(added.ok) << added;
  json item = json::parse(added.json);
  std::string id = item["id"];
  EXPECT_EQ(item["title"], "<img src=x onerror=alert(1)>") << "stored as the text it is";
  EXPECT_EQ(item["source"], "shared");
  EXPECT_EQ(item["remotePlayback"], true);
  EXPECT_EQ(column(id, "r2_state"), "remote-only");
  EXPECT_EQ(text("SELECT speaker_names_json FROM transcripts WHERE media_id = '" + id + "' AND deleted_at IS NULL"), R"({"0":"Ann"})");
  auto again = invoke("add_shared_link", R"({"url":")" + link + R"("})");
  EXPECT_EQ(json::parse(again.json)["id"], id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts"), 1);

  EXPECT_EQ(invoke("check_shared_alive", R"({"id":")" + id + R"("})"), ok("false")) << "no bytes there yet";
  bucket_.put(sha + ".mp4", "not the bytes", "video/mp4");
  EXPECT_EQ(invoke("check_shared_alive", R"({"id":")" + id + R"("})"), ok("true"));
  EXPECT_EQ(invoke("fetch_shared_bytes", R"({"id":")" + id + R"("})"),
            error("sync transport: downloaded bytes failed the content-address check \u2014 not saved"));
  EXPECT_FALSE(std::filesystem::exists(media_root_ / (sha + ".mp4")));
  EXPECT_FALSE(std::filesystem::exists(media_root_ / (sha + ".mp4.part")));
  bucket_.put(sha + ".mp4", bytes, "video/mp4");
  auto fetched = invoke("fetch_shared_bytes", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(fetched.ok) << fetched;
  EXPECT_EQ(column(id, "r2_state"), "local");
}

TEST_F(ShareJobs, HostileOrBrokenManifestsAddNothing) {
  const std::string sha(64, 'a');
  const std::string link = "https://pub.share.test/" + sha + ".mp4";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  std::vector<Case> cases = {
      {"over the size cap", [&] { bucket_.put(sha + ".manifest.json", R"({"sha256":")" + sha + R"(","title":")" + std::string(11 << 20, 'x') + R"("})"); },
       "sync transport: share manifest unreadable: the manifest is over 10 MiB"},
      {"another content's manifest", [&] { bucket_.put(sha + ".manifest.json", R"({"sha256":")" + std::string(64, 'b') + R"("})"); },
       "sync transport: share manifest failed its integrity check \u2014 its sha256 does not match the link"},
      {"a member given twice", [&] { bucket_.put(sha + ".manifest.json", R"({"sha256":")" + sha + R"(","sha256":")" + sha + R"("})"); }, ""},
      {"redirected", [&] { bucket_.reply_next({302, "", "https://pub.share.test/elsewhere"}); },
       "sync transport: share link redirected \u2014 a content-addressed share URL must resolve directly"},
      {"revoked", [&] { bucket_.erase(sha + ".manifest.json"); },
       "not found: this link is not shared (it may have been revoked)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto answer = invoke("add_shared_link", R"({"url":")" + link + R"("})");
    EXPECT_FALSE(answer.ok);
    if (!c.error.empty()) {
      EXPECT_EQ(answer, error(c.error));
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 0);
  EXPECT_EQ(invoke("add_shared_link", R"({"url":"https://internal.example/)" + sha + R"(.mp4"})"),
            error("sync transport: could not resolve share host: Name or service not known"));
}

TEST_F(ShareJobs, ThePageSeesThatASecretIsStoredButNeverTheSecret) {
  EXPECT_EQ(invoke("get_settings"), ok(R"({"r2Endpoint":"","r2Bucket":"","r2AccessKeyId":"","r2SecretAccessKey":"","r2PublicBaseUrl":"","workerUrl":"","workerToken":"","sharerName":""})"));
  configure_worker();
  configure_s3();
  auto read = invoke("get_settings");
  ASSERT_TRUE(read.ok);
  json settings = json::parse(read.json);
  EXPECT_EQ(settings["workerToken"], "(stored in the keyring)");
  EXPECT_EQ(settings["r2SecretAccessKey"], "(stored in the keyring)");
  EXPECT_EQ(read.json.find(kToken), std::string::npos);
  EXPECT_EQ(read.json.find(kSecret), std::string::npos);

  settings["sharerName"] = "Ana";
  settings["r2Bucket"] = "other";
  ASSERT_EQ(invoke("save_settings", json{{"settings", settings}}.dump()), ok("null"));
  EXPECT_EQ(share::read_share_setting(store(), "worker_token")->value(), kToken) << "the marker keeps what is stored";
  EXPECT_EQ(share::read_share_setting(store(), "r2_secret_access_key")->value(), kSecret);
  EXPECT_EQ(share::read_share_setting(store(), "r2_bucket")->value(), "other");

  // Neither secret is anywhere in the database file.
  store_.reset();
  std::ifstream in(db_path_, std::ios::binary);
  std::string file(std::istreambuf_iterator<char>(in), {});
  for (const auto& wal : {db_path_.string() + "-wal"}) {
    std::ifstream log(wal, std::ios::binary);
    file += std::string(std::istreambuf_iterator<char>(log), {});
  }
  EXPECT_EQ(file.find(kToken), std::string::npos);
  EXPECT_EQ(file.find(kSecret), std::string::npos);
}

TEST_F(ShareJobs, StartUpResumesEveryInterruptedShareAndSweepsTheExpiredOnes) {
  configure_worker();
  std::string earlier = add_clip("earlier.mp4", "interrupted during an earlier run");
  std::string last = add_clip("last.mp4", "uploading when the app stopped");
  std::string due = add_clip("due.mp4", "uploading and past its time");
  for (const auto& id : {earlier, last, due}) exec("UPDATE media_items SET r2_key = sha256 || '.mp4' WHERE id = '" + id + "'");
  exec("UPDATE media_items SET r2_state = 'interrupted' WHERE id = '" + earlier + "'");
  exec("UPDATE media_items SET r2_state = 'uploading' WHERE id IN ('" + last + "', '" + due + "')");
  exec("UPDATE media_items SET share_expires_at = '2000-01-01T00:00:00Z' WHERE id = '" + due + "'");
  bucket_.put(sha_of(due) + ".manifest.json", "{}");

  auto marked = core::mark_interrupted_uploads(store());
  ASSERT_TRUE(marked);
  EXPECT_EQ(*marked, std::vector<std::string>{last}) << "what this start marked; the earlier one is resumed too";
  VirtualClock clock;
  auto record = share::subsystem(clock);
  startup::StartContext context{app_, store()};
  record.register_state(context);
  record.start(context);
  wait_settled(earlier);
  wait_settled(last);
  wait_until([&] { return !column(due, "r2_key"); }, "the start-up sweep");
  record.stop();
  EXPECT_EQ(events("share:resuming"), (std::vector<json>{json{{"count", 2}}}));
  EXPECT_EQ(column(earlier, "r2_state"), "synced");
  EXPECT_EQ(column(last, "r2_state"), "synced");
  EXPECT_EQ(column(due, "r2_state"), "expired");
  EXPECT_FALSE(bucket_.object(sha_of(due) + ".manifest.json"));
}

// The share Worker program itself, in the Workers runtime with its local R2 bucket (Miniflare,
// pinned in tests/share/js), behind an HTTPS front that also plays the bucket's public domain.
class WorkerRuntime : public ShareJobs {
 protected:
  void SetUp() override {
    ShareJobs::SetUp();
    if (HasFatalFailure()) return;
    certificates_ = make_test_certificates(dir_.path(), {FakeBucket::kWorkerHost, FakeBucket::kPublicHost});
    auto spawned = spawn({.program = QUORVANE_NODE,
                          .args = {(kShareTests / "js" / "worker_host.mjs").string(), certificates_.cert_file.string(),
                                   certificates_.key_file.string(), kToken, FakeBucket::kWorkerHost,
                                   (dir_.path() / "r2").string()},
                          .cwd = (kShareTests / "js").string(),
                          .stdout_opts = {.capture = false, .on_line = [this](std::string_view line) {
                                            if (line.starts_with("port ")) port_ = std::stoi(std::string(line.substr(5)));
                                          }},
                          .stderr_opts = {.capture = false, .on_line = [](std::string_view line) {
                                            std::fprintf(stderr, "worker host: %.*s\n", static_cast<int>(line.size()), line.data());
                                          }}});
    ASSERT_TRUE(spawned) << spawned.error();
    child_ = std::make_unique<Child>(std::move(*spawned));
    waiter_ = std::thread([this] { (void)child_->wait(); });
    wait_until([&] { return port_.load() > 0; }, "the Workers runtime", std::chrono::seconds(60));
    ASSERT_GT(port_.load(), 0);
    set_http_overrides({.ca_file = certificates_.ca_file,
                        .routes = {{FakeBucket::kWorkerHost, 443, "127.0.0.1", port_},
                                   {FakeBucket::kPublicHost, 443, "127.0.0.1", port_}}});
  }
  void TearDown() override {
    ShareJobs::TearDown();
    if (child_) child_->signal_group(SIGTERM);
    if (waiter_.joinable()) waiter_.join();
  }
  // Whether the public domain serves the key, and its length.
  std::optional<std::uint64_t> served(const std::string& key) {
    HttpRequest request;
    request.method = "HEAD";
    request.url = std::string("https://") + FakeBucket::kPublicHost + "/" + key;
    auto response = send(request);
    EXPECT_TRUE(response) << response.error();
    if (!response || response->status != 200) return std::nullopt;
    return std::stoull(response->headers.get("content-length").value_or("0"));
  }

  TempDir dir_;
  TestCertificates certificates_;
  std::unique_ptr<Child> child_;
  std::thread waiter_;
  std::atomic<int> port_{0};
};

TEST_F(WorkerRuntime, SharesGoThroughTheRealWorkerProgramAndItsBucket) {
  configure_worker();
  std::string small = add_clip("small.mp4", std::string(200'000, 's'));
  std::string twin = add_clip("twin.mp4", std::string(200'000, 's'));
  std::string kept = add_clip("kept.mp4", std::string(300'000, 'k'));
  std::string big = add_sparse_clip("big.mov", 150ull << 20);
  for (const auto& id : {small, twin, kept, big}) {
    share(id);
    wait_settled(id);
    ASSERT_TRUE(has_event("share:synced", id)) << id;
  }
  EXPECT_EQ(served(sha_of(small) + ".mp4"), 200'000u);
  EXPECT_EQ(served(sha_of(big) + ".mov"), 150ull << 20) << "assembled from three parts";
  json manifest = json::parse(invoke("list_shares").json);
  EXPECT_EQ(manifest.size(), 4u);

  // Revoking one of two items with the same bytes leaves what the other serves.
  ASSERT_TRUE(invoke("revoke_share", R"({"id":")" + small + R"("})").ok);
  EXPECT_EQ(served(sha_of(twin) + ".mp4"), 200'000u);
  ASSERT_TRUE(invoke("revoke_share", R"({"id":")" + twin + R"("})").ok);
  EXPECT_EQ(served(sha_of(twin) + ".mp4"), std::nullopt);
  EXPECT_EQ(served(sha_of(twin) + ".manifest.json"), std::nullopt);

  // Offloaded, then fetched back whole from the bucket's public domain.
  auto offloaded = invoke("offload_media", R"({"id":")" + kept + R"("})");
  ASSERT_TRUE(offloaded.ok) << offloaded;
  EXPECT_FALSE(std::filesystem::exists(media_root_ / "kept.mp4"));
  auto fetched = invoke("fetch_shared_bytes", R"({"id":")" + kept + R"("})");
  ASSERT_TRUE(fetched.ok) << fetched;
  EXPECT_EQ(std::filesystem::file_size(media_root_ / (sha_of(kept) + ".mp4")), 300'000u);
}

}  // namespace
}  // namespace quorvane::testing
