#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>
#include <unistd.h>
#include <thread>

#include "commands/common_args.hpp"
#include "commands/dispatcher.hpp"
#include "mcp/raw_http.hpp"
#include "support/body_flood.hpp"
#include "support/query_escape.hpp"
#include "support/time_scale.hpp"
#include "runtime/clock.hpp"
#include "shell/test_bridge.hpp"

using namespace quorvane;
using quorvane::testing::query_escape;

namespace {

// The key's alphabet holds '&', '#', '+', '%' and '?', so it must be escaped in a query.

class TestBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bodies are stand-ins that echo their arguments, not the commands' own replies.
    dispatcher.check_replies(false);
    dispatcher.add("show_main_window", [](commands::CommandContext&) -> Result<nlohmann::ordered_json> { return nullptr; });
    dispatcher.add("get_media", [](commands::CommandContext&, const commands::IdArgs& args) -> Result<nlohmann::ordered_json> {
      return nlohmann::ordered_json{{"id", args.id}};
    });
    shell::TestBridgeOptions options;
    options.assets = [](std::string_view path) -> std::optional<shell::BridgeAsset> {
      if (path == "/index.html") return shell::BridgeAsset{"text/html", "<div id=\"root\"></div>"};
      return std::nullopt;
    };
    options.dispatch = [this](ipc::Invoke invoke) { dispatcher.dispatch(std::move(invoke)); };
    library = std::filesystem::temp_directory_path() / ("quorvane-bridge-" + std::to_string(::getpid()));
    std::filesystem::create_directories(library);
    std::ofstream(library / "a clip.mp4", std::ios::binary) << "0123456789";
    options.library_folder = [this] { return std::optional(library); };
    bridge = std::make_unique<shell::TestBridge>(app, options);
    auto started = bridge->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    port = *started;
    loop = std::thread([this] { app.run(nullptr); });
  }
  void TearDown() override {
    std::filesystem::remove_all(library);
    bridge->stop();
    app.exit(0);
    loop.join();
  }

  httplib::Result post(const std::string& path, const std::string& body, const std::string& key) {
    httplib::Client client("127.0.0.1", port);
    return client.Post(path, {{"x-quorvane-key", key}}, body, "application/json");
  }

  RealClock clock;
  TaskRuntime runtime{clock, 2};
  shell::HeadlessShell app;
  commands::Dispatcher dispatcher{app, runtime};
  std::filesystem::path library;
  std::unique_ptr<shell::TestBridge> bridge;
  uint16_t port = 0;
  std::thread loop;
};

}  // namespace

TEST_F(TestBridgeTest, ServesThePageAndCarriesInvokesGuardedByTheKey) {
  httplib::Client client("127.0.0.1", port);
  auto page = client.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<div id=\"root\"></div>");
  EXPECT_EQ(client.Get("/assets/missing.js")->status, 404);

  struct Case {
    std::string body;
    std::string key;
    int status;
    std::string reply;
  };
  const std::string key = app.invoke_key();
  const Case cases[] = {
      {R"({"cmd":"show_main_window","args":{}})", key, 200, R"({"ok":true,"value":null})"},
      {R"({"cmd":"get_media","args":{"id":"abc"}})", key, 200, R"({"ok":true,"value":{"id":"abc"}})"},
      {R"({"cmd":"get_media","args":{}})", key, 200,
       R"({"ok":false,"error":"invalid args `id` for command `get_media`: command get_media missing required key id"})"},
      {R"({"cmd":"nope","args":{}})", key, 200, R"({"ok":false,"error":"Command nope not found"})"},
      {R"({"cmd":"show_main_window","args":{}})", "wrong-key-wrong-key!", 403, R"({"ok":false,"error":"invalid invoke key"})"},
      {R"({"cmd":"show_main_window","args":{}})", "", 403, R"({"ok":false,"error":"invalid invoke key"})"},
      {R"({"args":{}})", key, 400, ""},
  };
  for (const auto& c : cases) {
    auto res = post("/invoke", c.body, c.key);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(res->body, c.reply) << c.body;
    }
  }
}

TEST_F(TestBridgeTest, OnlyALoopbackHostIsServed) {
  struct Case {
    std::string host_lines;
    int status;
  };
  const std::vector<Case> cases = {
      {"Host: 127.0.0.1:" + std::to_string(port) + "\r\n", 200},
      {"Host: localhost\r\n", 200},
      {"Host: [::1]:1\r\n", 200},
      {"Host: evil.example\r\n", 403},
      {"Host: localhost.evil.example:" + std::to_string(port) + "\r\n", 403},
      {"", 403},
      // Two Hosts: readers may take either, so neither is served.
      {"Host: 127.0.0.1\r\nHost: evil.example\r\n", 400},
      {"Host: evil.example\r\nHost: localhost\r\n", 400},
  };
  const std::string body = R"({"cmd":"show_main_window","args":{}})";
  for (const auto& c : cases) {
    auto page = quorvane::testing::raw_exchange(port, "GET /index.html HTTP/1.1\r\n" + c.host_lines +
                                                          "Connection: close\r\n\r\n");
    EXPECT_EQ(page.status, c.status) << c.host_lines;
    // A page behind a rebound name holding the key still gets nothing through.
    auto call = quorvane::testing::raw_exchange(
        port, "POST /invoke HTTP/1.1\r\n" + c.host_lines + "x-quorvane-key: " + app.invoke_key() +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(call.status, c.status) << c.host_lines;
  }
}

// A body past the 64 MiB cap is refused before it is read whole, whether it declares its size or
// comes in chunks; bodies within the cap still carry calls, chunked or not. A chunked body is read
// up to the cap, so the peak may rise by about twice the cap (the buffer's last growth copies it),
// never by all that was sent.
TEST_F(TestBridgeTest, BodiesPastTheCapAreRefusedBeforeTheyAreRead) {
  const std::string key_line = "x-quorvane-key: " + app.invoke_key() + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    bool chunked;
  };
  const std::vector<Case> cases = {
      {"chunked invoke", "POST /invoke HTTP/1.1\r\nHost: 127.0.0.1\r\n" + key_line, true},
      {"chunked emit", "POST /emit HTTP/1.1\r\nHost: 127.0.0.1\r\n" + key_line, true},
      {"declared invoke", "POST /invoke HTTP/1.1\r\nHost: 127.0.0.1\r\n" + key_line, false},
      {"chunked body on a page route", "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n", true},
  };
  for (const auto& c : cases) {
    const std::uint64_t before = quorvane::testing::resident_bytes();
    quorvane::testing::reset_peak_resident();
    constexpr std::uint64_t kSent = 256ull << 20;
    const auto sent = quorvane::testing::flood(port, c.head, kSent, c.chunked);
    EXPECT_TRUE(!sent.all_sent || sent.status == 413) << c.name << ": the whole body was taken, status " << sent.status;
    EXPECT_LT(quorvane::testing::peak_resident_bytes(), before + kSent) << c.name;
  }
  // Where no route of the method reads a body, none of it is read, chunked or declared within the
  // cap: 404 for a path nothing serves, 405 for one served by other methods.
  const std::vector<std::pair<Case, int>> unrouted = {
      {{"chunked post to no route", "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n" + key_line, true}, 404},
      {{"declared post to no route", "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n" + key_line, false}, 404},
      {{"chunked post to the page", "POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n", true}, 405},
      {{"chunked put to invoke", "PUT /invoke HTTP/1.1\r\nHost: 127.0.0.1\r\n" + key_line, true}, 405},
      {{"chunked delete of a library file", "DELETE /media/a%20clip.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n", true}, 405},
      {{"chunked patch to no route", "PATCH /x HTTP/1.1\r\nHost: 127.0.0.1\r\n", true}, 404},
  };
  for (const auto& [c, status] : unrouted) {
    const std::uint64_t before = quorvane::testing::resident_bytes();
    quorvane::testing::reset_peak_resident();
    // Within the cap when declared, so only the missing route refuses it.
    constexpr std::uint64_t kSent = 48ull << 20;
    const auto sent = quorvane::testing::flood(port, c.head, kSent, c.chunked);
    EXPECT_FALSE(sent.all_sent) << c.name << ": the whole body was taken";
    EXPECT_EQ(sent.status, status) << c.name;
    EXPECT_LT(quorvane::testing::peak_resident_bytes(), before + (8u << 20)) << c.name << ": the body was read";
  }
  const std::string body = R"({"cmd":"show_main_window","args":{}})";
  auto chunked = quorvane::testing::raw_exchange(
      port, "POST /invoke HTTP/1.1\r\nHost: 127.0.0.1\r\n" + key_line +
                "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                fmt::format("{:x}\r\n", body.size()) + body + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.body, R"({"ok":true,"value":null})");
  auto declared = post("/invoke", body, app.invoke_key());
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->status, 200);
}

// Two Content-Lengths could frame the call's body two ways: refused unread, and the connection
// ends.
TEST_F(TestBridgeTest, TwoContentLengthsAreRefused) {
  const std::string body = R"({"cmd":"show_main_window","args":{}})";
  quorvane::testing::RawConnection connection(port);
  ASSERT_TRUE(connection.send("POST /invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nx-quorvane-key: " + app.invoke_key() +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nContent-Length: 2\r\n\r\n" + body));
  EXPECT_EQ(connection.read_reply().status, 400);
  EXPECT_TRUE(connection.read_sees_end());
}

// A second app's bridge asking for the same port is told it is taken, instead of listening beside
// the first one (where calls would reach either app).
TEST_F(TestBridgeTest, ASecondBridgeCannotTakeThePort) {
  shell::HeadlessShell other;
  shell::TestBridgeOptions options;
  options.port = port;
  shell::TestBridge second(other, options);
  auto started = second.start();
  ASSERT_FALSE(started.has_value()) << "listening on " << *started << " beside the first bridge";
  EXPECT_NE(started.error().find(std::to_string(port)), std::string::npos) << started.error();
  // The first one still answers all calls.
  for (int i = 0; i < 8; ++i) {
    auto res = post("/invoke", R"({"cmd":"show_main_window","args":{}})", app.invoke_key());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
}

TEST_F(TestBridgeTest, EventStreamsGetBroadcastsAndTheirOwnTargetedEvents) {
  std::atomic<bool> streaming{false};
  std::promise<std::string> until_targeted;
  std::thread reader([&] {
    std::string received;
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(quorvane::testing::scaled(std::chrono::seconds(10)));
    client.Get("/events?key=" + query_escape(app.invoke_key()) + "&label=main", [&](const char* data, size_t size) {
      received.append(data, size);
      if (received.find("data: ") != std::string::npos) streaming = true;
      if (received.find("open-clip") != std::string::npos) {
        until_targeted.set_value(received);
        return false;
      }
      return true;
    });
  });
  // Whatever an assertion does, end the stream before the reader is joined.
  struct StopThenJoin {
    shell::TestBridge& bridge;
    std::thread& thread;
    ~StopThenJoin() {
      bridge.stop();
      if (thread.joinable()) thread.join();
    }
  } guard{*bridge, reader};
  // The stream is live once a broadcast comes through; until then, keep broadcasting.
  for (int i = 0; i < 500 && !streaming; ++i) {
    ASSERT_TRUE(app.emit_all("library:changed", {{"reason", "import"}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(app.emit_to("popover", "popover:shown", nullptr));  // another window: not on this stream
  ASSERT_TRUE(app.emit_to("main", "open-clip", {{"atMs", nullptr}, {"mediaId", "abc"}}));
  auto got = until_targeted.get_future();
  ASSERT_EQ(got.wait_for(quorvane::testing::scaled(std::chrono::seconds(10))), std::future_status::ready);
  std::string text = got.get();
  EXPECT_EQ(text.find("popover:shown"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(data: {"event":"library:changed","payload":{"reason":"import"}})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(data: {"event":"open-clip","payload":{"atMs":null,"mediaId":"abc"}})"), std::string::npos) << text;

}

TEST_F(TestBridgeTest, LibraryFilesNeedTheKeyAndHonourRanges) {
  httplib::Client client("127.0.0.1", port);
  EXPECT_EQ(client.Get("/media/a%20clip.mp4")->status, 403);
  EXPECT_EQ(client.Get("/media/a%20clip.mp4?key=nope")->status, 403);
  std::string key = "?key=" + query_escape(app.invoke_key());
  auto whole = client.Get("/media/a%20clip.mp4" + key);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "0123456789");
  EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");
  auto slice = client.Get("/media/a%20clip.mp4" + key, {{"Range", "bytes=2-4"}});
  EXPECT_EQ(slice->status, 206);
  EXPECT_EQ(slice->body, "234");
  EXPECT_EQ(slice->get_header_value("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(client.Get("/media/..%2Fetc%2Fpasswd" + key)->status, 404);
  EXPECT_EQ(client.Get("/media/missing.mp4" + key)->status, 404);
}

// Every answer over HTTP is the media scheme's, untouched: one Content-Range, a Content-Length
// equal to the body, and the file's own bytes, whatever the Range header says.
TEST_F(TestBridgeTest, RangeRequestsOverHttpCarryExactlyTheFilesBytes) {
  constexpr std::uint64_t kSize = 5'000'000;
  std::string file(kSize, '\0');
  for (std::uint64_t i = 0; i < kSize; ++i) file[i] = static_cast<char>((i * 131 + i / 977) % 251);
  std::ofstream(library / "long.mp4", std::ios::binary) << file;

  struct Case {
    std::optional<std::string> range;
    int status;
    std::uint64_t first;  // of the body within the file
    std::uint64_t length;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 200, 0, kSize},
      {"bytes=0-", 206, 0, 2'097'152},
      {"bytes=1000-", 206, 1000, 2'097'152},
      {"bytes=2097152-", 206, 2'097'152, 2'097'152},
      {"bytes=3000000-", 206, 3'000'000, 2'000'000},
      {"bytes=4999990-5000100", 206, 4'999'990, 10},
      {"bytes=100-199", 206, 100, 100},
      {"bytes=-100", 206, kSize - 100, 100},
      // Not understood, so ignored: the whole file.
      {"bytes=5-2", 200, 0, kSize},
      {"items=0-10", 200, 0, kSize},
      {"bytes=0-1,5-6", 200, 0, kSize},
      // Understood, but past the end.
      {"bytes=5000000-", 416, 0, 0},
  };
  httplib::Client client("127.0.0.1", port);
  const std::string url = "/media/long.mp4?key=" + query_escape(app.invoke_key());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.value_or("no Range header"));
    httplib::Headers headers;
    if (c.range) headers.emplace("Range", *c.range);
    auto res = client.Get(url, headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body.size(), c.length);
    EXPECT_TRUE(res->body == file.substr(c.first, c.length)) << "the body is not the file's bytes";
    EXPECT_EQ(res->get_header_value_count("Content-Length"), 1u);
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(c.length));
    const std::string content_range =
        c.status == 206   ? "bytes " + std::to_string(c.first) + "-" + std::to_string(c.first + c.length - 1) + "/" +
                                std::to_string(kSize)
        : c.status == 416 ? "bytes */" + std::to_string(kSize)
                          : "";
    EXPECT_EQ(res->get_header_value_count("Content-Range"), content_range.empty() ? 0u : 1u);
    EXPECT_EQ(res->get_header_value("Content-Range"), content_range);
    if (c.status != 416) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
      EXPECT_EQ(res->get_header_value_count("Accept-Ranges"), 1u);
    }
  }
}

TEST_F(TestBridgeTest, EventStreamRefusesAWrongKey) {
  httplib::Client client("127.0.0.1", port);
  EXPECT_EQ(client.Get("/events?key=bad&label=main")->status, 403);
}

TEST_F(TestBridgeTest, WindowEmitsReachBackEndListeners) {
  std::promise<nlohmann::json> heard;
  app.listen("countdown:action", [&](const nlohmann::json& payload) { heard.set_value(payload); });
  EXPECT_EQ(post("/emit", R"({"event":"countdown:action","payload":{"action":"skip"}})", "bad")->status, 403);
  auto res = post("/emit", R"({"event":"countdown:action","payload":{"action":"skip"}})", app.invoke_key());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto future = heard.get_future();
  ASSERT_EQ(future.wait_for(quorvane::testing::scaled(std::chrono::seconds(10))), std::future_status::ready);
  EXPECT_EQ(future.get()["action"], "skip");
}

// A test drives several pages at once: their event streams stay open the whole time, and calls
// must still be answered beside them.
TEST_F(TestBridgeTest, CallsAreAnsweredWhileManyEventStreamsStayOpen) {
  constexpr int kStreams = 24;
  constexpr int kCalls = 16;
  std::atomic<int> streaming{0};
  std::vector<std::thread> readers;
  struct StopThenJoin {
    shell::TestBridge& bridge;
    std::vector<std::thread>& threads;
    ~StopThenJoin() {
      bridge.stop();
      for (auto& thread : threads) thread.join();
    }
  } guard{*bridge, readers};
  for (int i = 0; i < kStreams; ++i) {
    readers.emplace_back([&] {
      bool counted = false;
      httplib::Client client("127.0.0.1", port);
      client.Get("/events?key=" + query_escape(app.invoke_key()) + "&label=main", [&](const char*, size_t) {
        if (!counted) ++streaming;
        counted = true;
        return true;
      });
    });
  }
  // Every stream is being served once each has received something.
  const auto deadline = std::chrono::steady_clock::now() + quorvane::testing::scaled(std::chrono::seconds(30));
  while (streaming < kStreams && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(app.emit_all("library:changed", {{"reason", "import"}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(streaming, kStreams);

  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(quorvane::testing::scaled(std::chrono::seconds(30)));
      auto res = client.Post("/invoke", {{"x-quorvane-key", app.invoke_key()}},
                             R"({"cmd":"get_media","args":{"id":"c)" + std::to_string(i) + R"("}})", "application/json");
      return res ? res->body : "no answer: " + httplib::to_string(res.error());
    }));
  }
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(calls[i].get(), R"({"ok":true,"value":{"id":"c)" + std::to_string(i) + R"("}})");
  }
}

// A quit does not wait out a browser's idle kept connections: stop() returns however long they
// could otherwise stay, and each one is ended.
TEST_F(TestBridgeTest, StopEndsKeptIdleConnections) {
  bridge->stop();
  shell::TestBridgeOptions options;
  options.assets = [](std::string_view) -> std::optional<shell::BridgeAsset> {
    return shell::BridgeAsset{"text/html", "<div id=\"root\"></div>"};
  };
  options.keep_alive_idle = std::chrono::hours(1);
  bridge = std::make_unique<shell::TestBridge>(app, options);
  auto started = bridge->start();
  ASSERT_TRUE(started.has_value()) << started.error();
  quorvane::testing::RawConnection kept(*started);
  const auto page = kept.exchange("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_EQ(page.status, 200);
  quorvane::testing::RawConnection never_asked(*started);

  auto stopping = std::async(std::launch::async, [this] { bridge->stop(); });
  const bool stopped = stopping.wait_for(quorvane::testing::scaled(std::chrono::seconds(60))) == std::future_status::ready;
  EXPECT_TRUE(stopped) << "stop() waited for an idle connection";
  EXPECT_TRUE(kept.read_sees_end());
  EXPECT_TRUE(never_asked.read_sees_end());
  kept.close();  // lets a stop that waited for it end
  never_asked.close();
  stopping.get();
}
