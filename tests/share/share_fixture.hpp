#pragma once
// Sharing driven through the real dispatcher and store, against the TLS fake bucket. The share
// secrets go to the private keyring the suite runs in; each test starts with none stored. Hosts
// under ".share.test" resolve to a public documentation address, while the HTTP client's host
// map takes the connections to the fake on 127.0.0.1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "commands/command_fixture.hpp"
#include "runtime/digest.hpp"
#include "secrets/keyring.hpp"
#include "share/share_commands.hpp"
#include "share/share_settings.hpp"
#include "share/share_upload.hpp"
#include "share_fakes.hpp"

namespace quorvane::testing {

class ShareTest : public CommandTest {
 protected:
  static constexpr const char* kToken = "tok-3f9a-worker";
  static constexpr const char* kSecret = "s3cr3t/Key+XYZ";

  void SetUp() override {
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    for (auto key : {"r2_secret_access_key", "worker_token"}) ASSERT_TRUE(secrets::remove_secret(key));
    share::register_share_commands(dispatcher_);
    threads_ = std::make_shared<share::ShareThreads>();
    app_.state().manage(threads_);
    auto network = std::make_shared<share::ShareNetwork>();
    network->resolver = [](const std::string& host) -> Result<std::vector<share::IpAddress>> {
      if (!host.ends_with(".share.test")) return fail("Name or service not known");
      return std::vector<share::IpAddress>{*share::IpAddress::parse("203.0.113.7")};
    };
    resolver_ = network->resolver;
    app_.state().manage(network);
    bucket_.expect_token(kToken);
  }
  void TearDown() override { threads_->stop_all(); }

  void set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(share::write_share_setting(store(), key, value));
  }
  void configure_worker() {
    set("worker_url", "https://worker.share.test/");
    set("worker_token", kToken);
    set("r2_public_base_url", "https://pub.share.test");
  }
  void configure_s3() {
    set("r2_endpoint", "https://s3.share.test");
    set("r2_bucket", "bucket");
    set("r2_access_key_id", "AKIDTEST");
    set("r2_secret_access_key", kSecret);
    set("r2_public_base_url", "https://pub.share.test");
  }

  // An item whose file holds `bytes` (or `size` zero bytes written sparsely).
  std::string add_clip(const std::string& name, const std::string& bytes, const std::string& id = "") {
    std::ofstream(media_root_ / name, std::ios::binary) << bytes;
    return add_row(id.empty() ? "i" + std::to_string(++next_id_) : id, name, sha256_hex(bytes), bytes.size());
  }
  std::string add_sparse_clip(const std::string& name, std::uint64_t size) {
    auto path = media_root_ / name;
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, size);
    Sha256Stream digest;
    std::string zeros(1 << 20, '\0');
    for (std::uint64_t left = size; left > 0;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
      digest.update(std::string_view(zeros.data(), n));
      left -= n;
    }
    return add_row("i" + std::to_string(++next_id_), name, lower_hex(digest.finish()), size);
  }
  std::string add_row(const std::string& id, const std::string& rel_path, const std::string& sha, std::uint64_t size) {
    auto done = store_->write().with([&](sqlite::Database& db) {
      return core::sql::execute(db,
                                "INSERT INTO media_items (id, sha256, rel_path, kind, mime, size_bytes, title, source, "
                                "created_at, updated_at) VALUES (?1, ?2, ?3, 'video', 'video/mp4', ?4, 'Demo', 'import', "
                                "datetime('now'), datetime('now'))",
                                id, sha, rel_path, static_cast<std::int64_t>(size));
    });
    EXPECT_TRUE(done) << done.error().text();
    return id;
  }
  std::string sha_of(const std::string& id) { return *text("SELECT sha256 FROM media_items WHERE id = '" + id + "'"); }
  std::optional<std::string> column(const std::string& id, const std::string& name) {
    return text("SELECT " + name + " FROM media_items WHERE id = '" + id + "'");
  }

  // Payloads of the events of this name so far.
  std::vector<nlohmann::json> events(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& event : app_.delivered_events()) {
      if (event.name == name) out.push_back(nlohmann::json::parse(event.payload_json));
    }
    return out;
  }
  bool has_event(const std::string& name, const std::string& id) const {
    for (const auto& payload : events(name)) {
      if (payload.value("id", "") == id) return true;
    }
    return false;
  }
  // Waits for the condition; fails the test when it does not come.
  template <class Pred>
  void wait_until(Pred pred, const char* what, std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "timed out waiting for " << what;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The upload of `id` has ended, one way or the other.
  void wait_settled(const std::string& id) {
    wait_until([&] { return has_event("share:synced", id) || has_event("share:failed", id); }, "the upload's end");
  }

  FakeBucket bucket_;
  std::shared_ptr<share::ShareThreads> threads_;
  share::HostResolver resolver_;
  int next_id_ = 0;
};

}  // namespace quorvane::testing
