// The windowed app's media listener over raw sockets: library files are served to a loopback
// name with the key, and nothing it is sent is ever read as a body, chunked or declared, on any
// path; a request whose Host or length reads two ways is refused.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mcp/raw_http.hpp"
#include "shell/media_http.hpp"
#include "support/body_flood.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::testing {
namespace {

class MediaListener : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(library_.path() / "a clip.mp4", std::ios::binary) << std::string(1000, 'v');
    shell::add_media_route(server_, [] { return std::string(kKey); }, [this] { return std::optional(library_.path()); },
                           shell::MediaSlices::Whole);
    shell::guard_media_listener(server_);
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only reaches a server that is already running.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  RawReply get(const std::string& headers) {
    return raw_exchange(port_, "GET /media/a%20clip.mp4?key=" + std::string(kKey) + " HTTP/1.1\r\n" + headers +
                                   "Connection: close\r\n\r\n");
  }

  static constexpr const char* kKey = "k3y";
  TempDir library_;
  httplib::Server server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(MediaListener, ServesTheLibraryAndRefusesWhatReadsTwoWays) {
  const auto served = get("Host: 127.0.0.1\r\n");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, std::string(1000, 'v'));
  struct Case {
    std::string headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"Host: localhost\r\nHost: evil.example\r\n", 400},
      {"Host: evil.example\r\nHost: localhost\r\n", 400},
      {"Host: 127.0.0.1\r\nContent-Length: 0\r\nContent-Length: 0\r\n", 400},
      {"Host: rebound.example\r\n", 403},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.headers).status, c.status) << c.headers;
}

// No route here reads a body: a 100 MiB one, chunked or declared, is answered before it is taken,
// whichever method and path, with or without the key; the process does not grow by it.
TEST_F(MediaListener, NoBodyIsReadOnAnyPath) {
  struct Case {
    std::string head;
    bool chunked;
    int status;
  };
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::vector<Case> cases = {
      {"POST /nowhere HTTP/1.1\r\n" + host, true, 404},
      {"POST /nowhere HTTP/1.1\r\n" + host, false, 404},
      {"POST /media/a%20clip.mp4?key=k3y HTTP/1.1\r\n" + host, true, 405},
      {"PUT /media/a%20clip.mp4 HTTP/1.1\r\n" + host, true, 405},
      {"DELETE / HTTP/1.1\r\n" + host, true, 404},
      {"PATCH /x HTTP/1.1\r\n" + host, false, 404},
      {"GET /media/a%20clip.mp4?key=k3y HTTP/1.1\r\n" + host, true, 413},
      {"GET /media/a%20clip.mp4?key=k3y HTTP/1.1\r\n" + host, false, 413},
  };
  constexpr std::uint64_t kSent = 100ull << 20;
  for (const auto& c : cases) {
    const std::uint64_t before = resident_bytes();
    reset_peak_resident();
    const auto sent = flood(port_, c.head, kSent, c.chunked);
    EXPECT_FALSE(sent.all_sent) << c.head << (c.chunked ? "chunked" : "declared") << ": the whole body was taken";
    EXPECT_EQ(sent.status, c.status) << c.head;
    EXPECT_LT(peak_resident_bytes(), before + (16ull << 20)) << c.head << ": the body was read";
  }
  EXPECT_EQ(get("Host: 127.0.0.1\r\n").status, 200);
}

}  // namespace
}  // namespace quorvane::testing
