// The agent endpoint over loopback: a tools/call of a simple read tool (get_media) from one
// keep-alive client and from ten at once, with p50 and p95 of the round trip (the goal: p95
// under 5 ms at load), each beside a bare cpp-httplib server answering a fixed JSON body on the
// same number of kept connections, calls interleaved, so the figure says what the endpoint adds
// to HTTP itself. Then 100 clients at once, each with its own connection, where every call must
// succeed ("failures" must stay 0).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.hpp"
#include "core/sql.hpp"
#include "core/store.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/local_server.hpp"
#include "mcp/tool_dispatch.hpp"
#include "runtime/clock.hpp"
#include "runtime/task_runtime.hpp"
#include "shell/headless_shell.hpp"

namespace fs = std::filesystem;
using namespace quorvane;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_media","arguments":{"mediaId":"QO_CLIP_ID:bench@1500"}}})";

// A library with one item, the endpoint serving it, and the bare baseline server.
class Endpoint {
 public:
  Endpoint() {
    std::string pattern = (fs::temp_directory_path() / "bench-mcp-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    ::setenv("HOME", root_.c_str(), 1);
    fs::create_directories(root_ / "library");
    auto store = core::open_store(root_ / "app.db", root_ / "library");
    if (!store) std::abort();
    store_ = std::move(*store);
    auto inserted = store_->write().with([](sqlite::Database& db) {
      return core::sql::execute(db,
                                "INSERT INTO media_items (id, sha256, rel_path, kind, mime, title, source, r2_state, "
                                "created_at, updated_at) VALUES ('bench', 'sha', 'bench.mp4', 'video', 'video/mp4', "
                                "'Bench', 'import', 'local', '2024-01-01 10:00:00', '2024-01-01 10:00:00')");
    });
    if (!inserted) std::abort();
    app_.state().manage(std::make_shared<core::AppState>(core::AppState{store_, root_ / "app.db"}));

    mcp::Routes routes;
    routes.emplace("/mcp", [this](const mcp::LocalRequest& request) {
      return mcp::handle_jsonrpc(
          [this](const std::string& name, const nlohmann::json& arguments) {
            return mcp::call_mcp_tool(tools_, name, arguments);
          },
          request);
    });
    server_ = std::make_unique<mcp::LocalServer>(std::move(routes), mcp::LocalServerOptions{.port = 0});
    auto port = server_->start();
    if (!port) std::abort();
    port_ = *port;

    baseline_.set_tcp_nodelay(true);
    // Kept connections as the endpoint keeps them, and a thread for each of the ten clients.
    baseline_.set_keep_alive_max_count(100000);
    baseline_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    baseline_.Post("/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"id":1,"jsonrpc":"2.0","result":{}})", "application/json");
    });
    baseline_port_ = baseline_.bind_to_any_port("127.0.0.1");
    baseline_thread_ = std::thread([this] { baseline_.listen_after_bind(); });
    while (!baseline_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Endpoint() {
    server_->stop();
    baseline_.stop();
    baseline_thread_.join();
    fs::remove_all(root_);
  }

  int port() const { return port_; }
  int baseline_port() const { return baseline_port_; }

 private:
  fs::path root_;
  RealClock clock_;
  TaskRuntime runtime_{clock_, 2};
  shell::HeadlessShell app_;
  std::shared_ptr<core::Store> store_;
  mcp::ToolContext tools_{app_, runtime_};
  std::unique_ptr<mcp::LocalServer> server_;
  int port_ = 0;
  httplib::Server baseline_;
  int baseline_port_ = 0;
  std::thread baseline_thread_;
};

Endpoint& endpoint() {
  static Endpoint instance;
  return instance;
}

// One POST; its duration, or none when the answer was not a 200 holding the item.
std::optional<Clock::duration> timed_call(httplib::Client& client, const char* path, const std::string& body,
                                          bool expect_item) {
  const auto start = Clock::now();
  auto res = client.Post(path, body, "application/json");
  const auto took = Clock::now() - start;
  if (!res || res->status != 200) return std::nullopt;
  if (expect_item && res->body.find(R"(\"id\": \"bench\")") == std::string::npos) return std::nullopt;
  return took;
}

double percentile_ms(std::vector<Clock::duration> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  return std::chrono::duration<double, std::milli>(samples[index]).count();
}

httplib::Client client_for(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // the request goes out in two writes; Nagle would hold the second
  client.set_default_headers({{"Host", "127.0.0.1"}});
  return client;
}

// Each client alternates a tool call and a bare call on its own two kept connections; the
// benchmark's argument is the number of clients.
void BM_ToolsCallRoundTrip(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  constexpr int kCallsEach = 500;
  auto& served = endpoint();
  std::vector<Clock::duration> tool, bare;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::vector<std::vector<Clock::duration>> tool_of(clients), bare_of(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        auto mcp_client = client_for(served.port());
        auto bare_client = client_for(served.baseline_port());
        for (int i = 0; i < kCallsEach; ++i) {
          auto t = timed_call(mcp_client, "/mcp", kCall, true);
          auto b = timed_call(bare_client, "/ping", kCall, false);
          if (!t || !b) {
            ++failures;
            continue;
          }
          tool_of[c].push_back(*t);
          bare_of[c].push_back(*b);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (int c = 0; c < clients; ++c) {
      tool.insert(tool.end(), tool_of[c].begin(), tool_of[c].end());
      bare.insert(bare.end(), bare_of[c].begin(), bare_of[c].end());
    }
  }
  if (failures.load() > 0) {
    state.SkipWithError("a call failed");
    return;
  }
  state.counters["p50_ms"] = percentile_ms(tool, 0.50);
  state.counters["p95_ms"] = percentile_ms(tool, 0.95);
  state.counters["baseline_p50_ms"] = percentile_ms(bare, 0.50);
  state.counters["baseline_p95_ms"] = percentile_ms(bare, 0.95);
  state.counters["ratio"] = percentile_ms(tool, 0.50) / percentile_ms(bare, 0.50);
  state.counters["p95_ratio"] = percentile_ms(tool, 0.95) / percentile_ms(bare, 0.95);
}
BENCHMARK(BM_ToolsCallRoundTrip)->Arg(1)->Arg(10)->Iterations(4)->UseRealTime();

void BM_HundredConcurrentClients(benchmark::State& state) {
  constexpr int kClients = 100;
  constexpr int kCallsEach = 20;
  auto& served = endpoint();
  std::atomic<int> failures{0};
  std::vector<Clock::duration> all;
  for (auto _ : state) {
    std::vector<std::vector<Clock::duration>> per_client(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        auto client = client_for(served.port());
        for (int i = 0; i < kCallsEach; ++i) {
          if (auto took = timed_call(client, "/mcp", kCall, true)) {
            per_client[c].push_back(*took);
          } else {
            ++failures;
          }
        }
      });
    }
    for (auto& client : clients) client.join();
    for (auto& samples : per_client) all.insert(all.end(), samples.begin(), samples.end());
  }
  state.counters["failures"] = failures.load();
  state.counters["p50_ms"] = percentile_ms(all, 0.50);
  state.counters["p95_ms"] = percentile_ms(all, 0.95);
  if (failures.load() > 0) state.SkipWithError("calls failed under 100 concurrent clients");
}
BENCHMARK(BM_HundredConcurrentClients)->Iterations(3)->UseRealTime();

}  // namespace
