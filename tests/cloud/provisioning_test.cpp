// Cloudflare provisioning end to end: the fake Cloudflare API and, for the Worker, the real
// Worker program in the Workers runtime (Miniflare, pinned in tests/share/js) behind an HTTPS
// front that also serves the bucket's public domain. A script upload to the fake restarts the
// runtime with the secret the upload leaves the Worker holding, as Cloudflare would.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "cloud/cf_bucket.hpp"
#include "cloud/cf_provisioning.hpp"
#include "cloud/cf_worker.hpp"
#include "cloud/storage_smoke.hpp"
#include "cloud_fixture.hpp"
#include "cloudflare_fake.hpp"
#include "core/settings.hpp"
#include "mcp/endpoint_port.hpp"
#include "runtime/subprocess.hpp"
#include "secrets/keyring.hpp"
#include "share/share_settings.hpp"
#include "share/share_transport.hpp"
#include "support/log_capture.hpp"

namespace quorvane::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::filesystem::path kShareTests = QUORVANE_SHARE_TEST_DIR;
// The host joins the script name quorvane-share and the account subdomain quorvane, so a run
// reaches the runtime only if it registers exactly that subdomain.
constexpr const char* kWorkerHost = "quorvane-share.quorvane.workers.dev";
constexpr const char* kPublicHost = "pub-5e1f.r2.dev";
// Replies are scripted on the fake under this bare path, while requests_to() takes the full path
// with /client/v4 in front.
const std::string kAccountPath = std::string("/accounts/") + CloudflareFake::kAccount;

// The Worker program in the Workers runtime, restarted with each new secret; its bucket persists.
class WorkerRuntime {
 public:
  // The fake is held by reference and must outlive the runtime, which uses its certificates and
  // routes on each start.
  WorkerRuntime(CloudflareFake& fake, std::filesystem::path folder) : fake_(fake), folder_(std::move(folder)) {}
  ~WorkerRuntime() { stop(); }

  // Replaces any running runtime with one that holds the given secret, and returns once both hosts
  // are routed to it. A failed ASSERT leaves only this function, so the caller goes on and sees
  // the failure through its own checks.
  void start(const std::string& secret) {
    stop();
    // A port left from the previous run would end the wait below at once and route the hosts to a
    // process that has gone.
    port_ = 0;
    auto spawned = spawn({.program = QUORVANE_NODE,
                          .args = {(kShareTests / "js" / "worker_host.mjs").string(),
                                   fake_.certificates().cert_file.string(), fake_.certificates().key_file.string(),
                                   secret, kWorkerHost, (folder_ / "r2").string()},
                          .cwd = (kShareTests / "js").string(),
                          .stdout_opts = {.capture = false, .on_line = [this](std::string_view line) {
                                            // The host script announces itself on stdout: "port
                                            // 40123" gives 40123 once the five leading characters
                                            // are cut. port_ is atomic because the wait loop polls
                                            // it while this callback may write it from another
                                            // thread.
                                            if (line.starts_with("port ")) port_ = std::stoi(std::string(line.substr(5)));
                                          }},
                          .stderr_opts = {.capture = false}});
    ASSERT_TRUE(spawned) << spawned.error();
    // The child lives on the heap because the waiter thread reaches it through child_. The pointer
    // must therefore stay set until that thread has been joined.
    child_ = std::make_unique<Child>(std::move(*spawned));
    waiter_ = std::thread([this] { (void)child_->wait(); });
    // The loop ends on a port or on the deadline. A child that exits early is not noticed, so such
    // a start fails only after the full wait.
    const auto deadline = std::chrono::steady_clock::now() + scaled(60s);
    while (port_.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_GT(port_.load(), 0) << "the Workers runtime did not start";
    // The Worker's address and the bucket's public domain lead to the same process. Routes are set
    // again on each start because the port can change.
    fake_.route(kWorkerHost, port_);
    fake_.route(kPublicHost, port_);
    ++starts_;
  }
  void stop() {
    // The order matters: the signal makes wait() return, the join then ends the thread that uses
    // child_, and only after that may the child be destroyed. Before the first start there is
    // neither child nor thread, and the call does nothing.
    if (child_) child_->signal_group(SIGTERM);
    if (waiter_.joinable()) waiter_.join();
    child_.reset();
  }
  int starts() const { return starts_; }

 private:
  CloudflareFake& fake_;
  std::filesystem::path folder_;
  std::unique_ptr<Child> child_;
  std::thread waiter_;
  std::atomic<int> port_{0};
  int starts_ = 0;
};

// Runs provisioning against the fake API with a signed-in session. A script upload calls
// on_deploy, which restarts the Worker runtime with the resulting secret, and the command's smoke
// test then talks to that runtime. Tests judge a run by its reply, its progress events, the saved
// settings and the requests the fake recorded.
class ProvisioningTest : public CloudCommandTest {
 protected:
  void SetUp() override {
    CloudCommandTest::SetUp();
    if (HasFatalFailure()) return;
    for (auto key : {"r2_secret_access_key", "worker_token"}) ASSERT_TRUE(secrets::remove_secret(key));
    manage_cloud(false);
    fake_.on_deploy = [this](const std::string& secret) { worker_.start(secret); };
    sign_in(1h);
  }

  // The expiry is counted from the virtual clock, so a test picks the time left without waiting.
  // The session lists a single account, and each call replaces the session before it.
  void sign_in(std::chrono::seconds left, std::optional<std::string> refresh = "cf-refresh-1") {
    setup_->state->signed_in({"cf-access-1", refresh, virtual_clock_.now() + left},
                             {{CloudflareFake::kAccount, "Main"}});
  }
  Answer provision(const std::string& account = CloudflareFake::kAccount) {
    return invoke("start_provisioning", json{{"accountId", account}}.dump());
  }
  // Flattens the events to "step status" text. It covers the whole test, so a second run's events
  // follow those of the first.
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& event : events_named("setup-progress")) {
      out.push_back(event["step"].get<std::string>() + " " + event["status"].get<std::string>());
    }
    return out;
  }
  // A missing setting and an empty one both read as "". Tests that must tell them apart ask
  // core::get_meta instead.
  std::string setting(std::string_view key) { return share::read_share_setting(store(), key)->value_or(""); }

  // The order of these members matters: worker_ uses the fake and the folder, so it is declared
  // last and destroyed first, which stops the runtime while both still exist.
  CloudflareFake fake_{{kWorkerHost, kPublicHost}};
  TempDir dir_;
  WorkerRuntime worker_{fake_, dir_.path()};
};

const std::vector<std::string> kAllDone = {"space running",  "space done",  "links running",  "links done",
                                           "access running", "access done", "finish running", "finish done"};

TEST_F(ProvisioningTest, FreshAccountEndToEndThenASharedObjectIsServed) {
  // These two settings are planted to show, further down, that provisioning leaves values it does
  // not own as they were, even a bucket name that differs from its own.
  ASSERT_TRUE(share::write_share_setting(store(), "share_sharer_name", "Ada"));
  ASSERT_TRUE(share::write_share_setting(store(), "r2_bucket", "manual-bucket"));
  auto answer = provision();
  ASSERT_TRUE(answer.ok) << answer;
  EXPECT_EQ(answer.json, R"({"publicBaseUrl":"https://pub-5e1f.r2.dev","mcpUrl":"http://127.0.0.1:4320/mcp"})");
  EXPECT_EQ(progress(), kAllDone);
  // As its writer orders the record: `step`, then `status`.
  for (const auto& event : app_.delivered_events()) {
    if (event.name == "setup-progress") {
      // The raw text is checked because parsing loses the order of keys. Sorted keys would put
      // status before step.
      EXPECT_TRUE(event.payload_json.starts_with(R"({"step":)")) << event.payload_json;
    }
  }
  EXPECT_EQ(fake_.buckets_, std::vector<std::string>{"quorvane-share"});
  EXPECT_EQ(fake_.subdomain_, "quorvane");
  EXPECT_TRUE(fake_.script_route_enabled_);
  ASSERT_TRUE(fake_.cors_);
  EXPECT_EQ((*fake_.cors_)["rules"][0]["allowed"]["origins"], json::array({"https://share.quorvane.app"}));
  EXPECT_EQ((*fake_.cors_)["rules"][0]["maxAgeSeconds"], 3600);

  // A minted token went up with its secret, the script unchanged.
  ASSERT_TRUE(fake_.metadata_);
  // A new token travels in the upload itself. Asking to keep the old bindings belongs to the run
  // that reuses a token.
  EXPECT_FALSE(fake_.metadata_->contains("keep_bindings"));
  EXPECT_EQ(fake_.script_, cloud::share_worker_script());
  auto upload = fake_.requests_to("PUT /client/v4" + kAccountPath + "/workers/scripts/quorvane-share").at(0);
  ASSERT_EQ(upload.parts.size(), 2u);
  EXPECT_EQ(upload.parts[0].content_type, "application/json");
  EXPECT_EQ(upload.parts[1].filename, "worker.js");
  EXPECT_EQ(upload.parts[1].content_type, "application/javascript+module");

  const std::string token = setting("worker_token");
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(fake_.worker_secret_, token);
  // setting() found the token while its row in the store is absent. The star unwraps only the
  // result, leaving an optional to compare with nullopt.
  EXPECT_EQ(*core::get_meta(store(), "worker_token"), std::nullopt) << "the token lives in the keyring only";
  EXPECT_EQ(setting("worker_url"), std::string("https://") + kWorkerHost);
  EXPECT_EQ(setting("r2_public_base_url"), "https://pub-5e1f.r2.dev");
  EXPECT_EQ(setting("share_sharer_name"), "Ada");
  EXPECT_EQ(setting("r2_bucket"), "manual-bucket");
  EXPECT_EQ(*core::get_meta(store(), "onboarding_dismissed"), "1");
  EXPECT_EQ(events_named("onboarding-complete").size(), 1u);
  EXPECT_EQ(library_changes(), std::vector<std::string>{"onboarding-complete"});

  // Sharing now goes through the provisioned Worker, and the link's host serves what it put.
  auto transport = share::load_share_transport(store());
  ASSERT_TRUE(transport) << transport.error().text();
  ASSERT_TRUE(share::put_object(*transport, "abc.mp4", "clip bytes", "video/mp4"));
  HttpRequest read;
  // The object went in through the Worker and is read back on the public host, so this also proves
  // that both share one bucket.
  read.url = std::string("https://") + kPublicHost + "/abc.mp4";
  auto served = send(read);
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->body, "clip bytes");
  HttpRequest smoke = read;
  smoke.url = std::string("https://") + kPublicHost + "/.quorvane-onboarding-smoketest.txt";
  // The same host has just served a clip, so the 404 speaks of the missing object and not of a
  // host that cannot be reached.
  EXPECT_EQ(send(smoke)->status, 404) << "the smoke test left nothing behind";
}

TEST_F(ProvisioningTest, ASecondRunReusesEverythingAndKeepsTheSecret) {
  ASSERT_TRUE(provision().ok);
  const std::string token = setting("worker_token");
  // Clearing the record here makes the counts below cover the second run alone.
  fake_.forget_requests();
  auto answer = provision();
  ASSERT_TRUE(answer.ok) << answer;
  EXPECT_EQ(setting("worker_token"), token);
  ASSERT_TRUE(fake_.metadata_);
  // The upload names the binding type to keep instead of a value, so the Worker holds on to its
  // secret although the token is not sent.
  EXPECT_EQ((*fake_.metadata_)["keep_bindings"], json::array({"secret_text"}));
  EXPECT_EQ(fake_.metadata_->dump().find(token), std::string::npos) << "a reused token is not sent again";
  EXPECT_TRUE(fake_.requests_to("PUT /client/v4" + kAccountPath + "/workers/subdomain").empty());
  EXPECT_TRUE(fake_.requests_to("PUT /client/v4" + kAccountPath + "/r2/buckets/quorvane-share/domains/managed").empty())
      << "an enabled domain is reused";
  // Unlike the subdomain and the public domain, the CORS policy is written again on each of these
  // runs.
  EXPECT_EQ(fake_.requests_to("PUT /client/v4" + kAccountPath + "/r2/buckets/quorvane-share/cors").size(), 1u);
}

TEST_F(ProvisioningTest, ARejectedReusedTokenHealsWithExactlyOneReMint) {
  // The saved token and the Worker's secret are made to differ. The first upload keeps the
  // Worker's own secret, the smoke test gets a 401, and only then is a new token minted and
  // uploaded.
  ASSERT_TRUE(share::write_share_setting(store(), "worker_token", "stale-token-the-worker-never-had"));
  fake_.worker_secret_ = "what-the-worker-really-holds";
  LogCapture log;
  auto answer = provision();
  ASSERT_TRUE(answer.ok) << answer;
  auto uploads = fake_.requests_to("PUT /client/v4" + kAccountPath + "/workers/scripts/quorvane-share");
  EXPECT_EQ(uploads.size(), 2u) << "the first keeps the secret, the heal sends a new one";
  const std::string token = setting("worker_token");
  // The planted token has 32 characters, so a length of 43 shows that the new one replaced it in
  // the settings.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(fake_.worker_secret_, token);
  std::size_t heal_lines = 0;
  for (const auto& line : log.texts()) {
    if (line == "quorvane: onboarding smoke test rejected the reused worker token (401) — re-minting and redeploying "
                "the share Worker secret (self-heal)") {
      ++heal_lines;
    }
  }
  EXPECT_EQ(heal_lines, 1u);
  // The heal happens inside the finish step and adds no events of its own, so the user sees an
  // ordinary run.
  EXPECT_EQ(progress(), kAllDone);
}

TEST_F(ProvisioningTest, AMintedTokenThatFailsIsNotHealed) {
  // The Worker is deployed with a secret other than the one the upload carried.
  fake_.on_deploy = [this](const std::string&) { worker_.start("not-the-minted-one"); };
  auto answer = provision();
  ASSERT_FALSE(answer.ok);
  EXPECT_NE(answer.json.find("(401)"), std::string::npos) << answer;
  // The 401 is the same as in the heal case, but this token was minted in this very run, so there
  // is no second upload and the run ends in an error.
  EXPECT_EQ(fake_.requests_to("PUT /client/v4" + kAccountPath + "/workers/scripts/quorvane-share").size(), 1u);
  EXPECT_EQ(setting("worker_token"), "") << "nothing saved";
  EXPECT_EQ(progress().back(), "finish error");
  EXPECT_EQ(*core::get_meta(store(), "onboarding_dismissed"), std::nullopt);
}

TEST_F(ProvisioningTest, BucketAndAccountCases) {
  // An empty error means that the run must succeed. The events are those of this case alone, not
  // of the whole test.
  struct Case {
    const char* name;
    std::function<void(CloudflareFake&)> arrange;
    std::optional<std::string> error;
    std::vector<std::string> events;
  };
  const std::string buckets = "POST " + kAccountPath + "/r2/buckets";
  const std::vector<Case> cases = {
      {"bucket present", [](CloudflareFake& f) { f.buckets_ = {"quorvane-share"}; }, std::nullopt, kAllDone},
      {"a bucket differing in case is not ours",
       [&](CloudflareFake& f) {
         // Matching without regard to case would take this bucket as present and never send the
         // create request, so the scripted 409 would not surface.
         f.buckets_ = {"Quorvane-Share"};
         f.script(buckets, {{409, failure(10004, "exists")}});
       },
       "Cloudflare error 10004: exists", {"space running", "space done", "links running", "links error"}},
      {"R2 not enabled",
       [&](CloudflareFake& f) { f.script(buckets, {{403, failure(10042, "Please enable R2 through the Dashboard")}}); },
       "r2-not-enabled", {"space running", "space done", "links running", "links error"}},
      {"CORS refused with 10042",
       [&](CloudflareFake& f) {
         // Creating the bucket succeeds here and the later CORS call fails. The code 10042 decides
         // the error text, whether it arrives with status 400 or 403.
         f.script("PUT " + kAccountPath + "/r2/buckets/quorvane-share/cors", {{400, failure(10042, "no R2")}});
       },
       "r2-not-enabled", {"space running", "space done", "links running", "links error"}},
      {"Workers not activated",
       [&](CloudflareFake& f) {
         // The first case has already registered a subdomain in the shared fake, so the lookup is
         // made to fail as well. Three refusals are queued for the registration in case more than
         // one name is tried.
         f.script("GET " + kAccountPath + "/workers/subdomain", {{400, failure(10063, "activate workers")}});
         f.script("PUT " + kAccountPath + "/workers/subdomain",
                  {{400, failure(10063, "a")}, {400, failure(10063, "b")}, {400, failure(10063, "c")}});
       },
       "workers-not-activated",
       {"space running", "space done", "links running", "links done", "access running", "access error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the bucket list is reset between cases. The subdomain, the saved token and the other
    // settings carry over from earlier rounds.
    fake_.buckets_.clear();
    c.arrange(fake_);
    // All cases share one event log, so the position before the run marks where this case's events
    // begin.
    const auto before = app_.delivered_events().size();
    auto answer = provision();
    if (c.error) {
      EXPECT_EQ(answer, error(*c.error));
    } else {
      EXPECT_TRUE(answer.ok) << answer;
    }
    std::vector<std::string> events;
    auto all = app_.delivered_events();
    for (std::size_t i = before; i < all.size(); ++i) {
      if (all[i].name != "setup-progress") continue;
      auto payload = json::parse(all[i].payload_json);
      events.push_back(payload["step"].get<std::string>() + " " + payload["status"].get<std::string>());
    }
    EXPECT_EQ(events, c.events);
  }
}

TEST_F(ProvisioningTest, SessionRules) {
  // 40 s left: no refresh.
  sign_in(40s);
  fake_.buckets_ = {};
  ASSERT_TRUE(provision().ok);
  EXPECT_EQ(fake_.token_requests, 0);
  // 20 s left: refreshed first; a reply without a refresh token keeps the old one.
  fake_.refresh_token.reset();
  // The fake now hands out a different access token, so the session can show whether the refreshed
  // one was stored.
  fake_.access_token = "cf-access-2";
  sign_in(20s);
  ASSERT_TRUE(provision().ok);
  EXPECT_EQ(fake_.token_requests, 1);
  EXPECT_EQ(fake_.token_forms.back()["grant_type"], "refresh_token");
  EXPECT_EQ(fake_.token_forms.back()["refresh_token"], "cf-refresh-1");
  EXPECT_EQ(setup_->state->session()->access_token, "cf-access-2");
  EXPECT_EQ(setup_->state->session()->refresh_token, "cf-refresh-1");
  // Expired without a refresh token.
  sign_in(10s, std::nullopt);
  // The access token still has ten seconds left, yet the run fails instead of using it, because it
  // is too close to its expiry.
  EXPECT_EQ(provision(), error("couldn't complete Cloudflare sign-in: no refresh token held"));
  // An account id that the sign-in did not list never reaches a path.
  sign_in(1h);
  // Placed after /accounts/, this id would climb out of the account's path. It is refused because
  // it is not in the session's list, whatever its characters.
  EXPECT_EQ(provision("../../zones"), error(std::string(cloud::kUnknownAccount)));
  // A run while another holds the account.
  ASSERT_TRUE(setup_->state->try_begin_provisioning());
  // The slot is taken by hand to stand for a run in progress. The second run is turned away at
  // once and does not wait for it.
  EXPECT_EQ(provision(), error(std::string(cloud::kProvisioningRunning)));
  // A successful try_begin_provisioning() needs this matching call, or later runs on the same
  // state would be refused too.
  setup_->state->end_provisioning();
}

TEST_F(ProvisioningTest, WithoutSessionNothingIsSent) {
  // SetUp has already signed in. Setting up the cloud state again leaves it without a session.
  manage_cloud(false);
  EXPECT_EQ(provision(), error("Not signed in to Cloudflare — please sign in first."));
  // The session is checked before the first step is announced, so the window gets an error and no
  // half-started progress.
  EXPECT_TRUE(progress().empty());
}

TEST_F(ProvisioningTest, DryRunUsesTheMockAccountAndWritesNothing) {
  manage_cloud(true);
  auto answer = provision("anything");
  ASSERT_TRUE(answer.ok) << answer;
  EXPECT_EQ(answer.json,
            R"({"publicBaseUrl":"https://pub-mock-quorvane-share.r2.dev","mcpUrl":"http://127.0.0.1:4320/mcp"})");
  EXPECT_EQ(progress(), kAllDone);
  EXPECT_EQ(setting("worker_url"), "");
  // Even a run that reports success must leave the user's onboarding open when it was only a
  // rehearsal.
  EXPECT_EQ(*core::get_meta(store(), "onboarding_dismissed"), std::nullopt);
  EXPECT_TRUE(library_changes().empty());
  EXPECT_TRUE(fake_.requests().empty());
  // Once the agent endpoint listens, the address names the port it took.
  app_.state().manage(std::make_shared<mcp::McpEndpointPort>(mcp::McpEndpointPort{40555}));
  // The port is looked up on each run: the same command answered 4320 above and gives 40555 once
  // the endpoint's port is in the app state.
  EXPECT_EQ(nlohmann::json::parse(provision("anything").json)["mcpUrl"], "http://127.0.0.1:40555/mcp");
}

TEST_F(ProvisioningTest, SubdomainCandidates) {
  cloud::CloudSettings settings;
  settings.clock = &virtual_clock_;
  auto client = cloud::new_cf_api_client(settings, "cf-access-1", CloudflareFake::kAccount);
  // Handing back an empty token means that there is none to reuse, so the deployment mints one, as
  // the last check of this part confirms.
  auto no_token = [] { return cloud::ProvisionResult<std::string>(std::string()); };
  fake_.taken_subdomains_ = {"quorvane"};
  // The plain name is taken, so a numbered one is tried. The number source is fixed at 107 and the
  // registered name ends in 07, its last two digits with the zero kept.
  auto deployed = cloud::provision_share_worker(client, settings, no_token, [] { return std::uint8_t{107}; });
  ASSERT_TRUE(deployed) << deployed.error().text();
  EXPECT_EQ(fake_.subdomain_, "quorvane07");
  EXPECT_EQ(deployed->url, "https://quorvane-share.quorvane07.workers.dev");
  EXPECT_TRUE(deployed->minted);

  // A network failure ends the registration at once.
  fake_.subdomain_.clear();
  fake_.forget_requests();
  // With the subdomain cleared, the name must be registered again, and the reply is a 401. Unlike
  // a taken name, it does not lead on to another candidate, hence the single request.
  fake_.script("PUT " + kAccountPath + "/workers/subdomain", {{401, ""}});
  auto refused = cloud::provision_share_worker(client, settings, no_token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Cloudflare sign-in expired");
  EXPECT_EQ(fake_.requests_to("PUT /client/v4" + kAccountPath + "/workers/subdomain").size(), 1u);
}

TEST_F(ProvisioningTest, HealthBodies) {
  struct Case {
    CfReply reply;
    bool healthy;
  };
  // A reply is healthy when its status is in the 200 range and its body, with outer whitespace
  // removed, is exactly "ok" in lower case. A redirect fails even with the right body.
  const std::vector<Case> cases = {
      {{200, "ok\n", "text/plain"}, true},   {{202, "ok", "text/plain"}, true},  {{299, " ok ", "text/plain"}, true},
      {{200, "OK", "text/plain"}, false},    {{200, "okay", "text/plain"}, false}, {{301, "ok", "text/plain"}, false},
  };
  // The Worker's host answers from the fake itself here.
  worker_.stop();
  // Scripted replies can reach the health check only if the Worker's host leads back to the fake's
  // own port.
  fake_.route(kWorkerHost, fake_.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body + " " + std::to_string(c.reply.status));
    sleep_driver_.forget();
    fake_.forget_requests();
    // Twelve replies cover the full number of attempts. A healthy case uses only the first, so the
    // rest are cleared at the end of the round.
    std::vector<CfReply> replies(12, c.reply);
    fake_.script("GET /health", replies);
    // The address ends in a slash, yet the request must arrive as /health and not //health to meet
    // the scripted reply.
    EXPECT_EQ(cloud::wait_for_worker_health(std::string("https://") + kWorkerHost + "/", virtual_clock_), c.healthy);
    EXPECT_EQ(fake_.requests().size(), c.healthy ? 1u : 12u);
    if (!c.healthy) {
      // Twelve attempts have eleven pauses between them, with none after the last. The pauses
      // climb from 4 to 8 seconds and start over, 64 seconds in all, spent on the virtual clock.
      EXPECT_EQ(sleep_driver_.sleeps(), (std::vector<std::chrono::milliseconds>{4s, 5s, 6s, 7s, 8s, 4s, 5s, 6s, 7s, 8s, 4s}));
    }
    fake_.clear_scripts();
  }
}

}  // namespace
}  // namespace quorvane::testing
