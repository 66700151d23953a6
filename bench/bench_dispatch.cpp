// What one invoke costs the thread that receives it (the main thread in the app): a synchronous
// no-op runs its body there; an asynchronous call only hands itself to the runtime.
#include <benchmark/benchmark.h>

#include "commands/common_args.hpp"
#include "commands/dispatcher.hpp"
#include "runtime/clock.hpp"
#include "shell/headless_shell.hpp"

using namespace quorvane;

namespace {

struct Fixture {
  RealClock clock;
  TaskRuntime runtime{clock, 4};
  shell::HeadlessShell app;
  commands::Dispatcher dispatcher{app, runtime};
  std::shared_ptr<ipc::ReplyChannel> reply = std::make_shared<ipc::ReplyChannel>([](bool, std::string) {});

  Fixture() {
    dispatcher.add("show_main_window", [](commands::CommandContext&) -> Result<nlohmann::ordered_json> { return nullptr; });
    dispatcher.add("get_media", [](commands::CommandContext&, const commands::IdArgs&) -> Result<nlohmann::ordered_json> {
      return nullptr;
    });
  }

  ipc::Invoke call(const char* name, nlohmann::json args) {
    ipc::Invoke invoke;
    invoke.command = name;
    invoke.payload = strict_json::Document{std::move(args), {}};
    invoke.window_label = "main";
    invoke.reply = std::make_shared<ipc::ReplyChannel>([](bool, std::string) {});
    return invoke;
  }
};

void BM_SyncNoopInvoke(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) f.dispatcher.dispatch(f.call("show_main_window", nlohmann::json::object()));
}
BENCHMARK(BM_SyncNoopInvoke);

void BM_AsyncInvokeOnCallingThread(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) f.dispatcher.dispatch(f.call("get_media", {{"id", "abc"}}));
  f.runtime.wait_idle();
}
BENCHMARK(BM_AsyncInvokeOnCallingThread);

// The floor both are measured against: building the call alone.
void BM_BuildInvokeOnly(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.call("get_media", {{"id", "abc"}}));
}
BENCHMARK(BM_BuildInvokeOnly);

}  // namespace
