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

// A list_media reply of 200 items, sent as the app sends it and checked against its declared
// shape as the suites check it: the check's cost is the ratio of the two.
nlohmann::ordered_json media_list(int count) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (int i = 0; i < count; ++i) {
    nlohmann::ordered_json item;
    item["id"] = "m" + std::to_string(i);
    item["sha256"] = std::string(64, 'a');
    item["relPath"] = "2026/12/clip " + std::to_string(i) + ".mp4";
    item["kind"] = "video";
    item["mime"] = "video/mp4";
    item["sizeBytes"] = 1'000'000 + i;
    item["durationMs"] = 60'000;
    item["width"] = 1920;
    item["height"] = 1080;
    item["title"] = "A recording";
    item["source"] = "capture";
    item["thumbPath"] = nullptr;
    item["sharerName"] = nullptr;
    item["sharedFromUrl"] = nullptr;
    item["remotePlayback"] = false;
    item["mediaMissing"] = false;
    item["speakerNamesJson"] = nullptr;
    item["tagIds"] = nlohmann::ordered_json::array({"t1", "t2"});
    item["createdAt"] = "2026-12-19 10:00:00";
    item["updatedAt"] = "2026-12-19 10:00:00";
    items.push_back(std::move(item));
  }
  return items;
}

void list_reply(benchmark::State& state, bool checked) {
  Fixture f;
  const nlohmann::ordered_json items = media_list(200);
  f.dispatcher.add("list_media", [&items](commands::CommandContext&) -> Result<nlohmann::ordered_json> { return items; });
  f.dispatcher.check_replies(checked);
  for (auto _ : state) f.dispatcher.dispatch(f.call("list_media", nlohmann::json::object()));
}
void BM_ListReplyUnchecked(benchmark::State& state) { list_reply(state, false); }
BENCHMARK(BM_ListReplyUnchecked);
void BM_ListReplyChecked(benchmark::State& state) { list_reply(state, true); }
BENCHMARK(BM_ListReplyChecked);

// The floor both are measured against: building the call alone.
void BM_BuildInvokeOnly(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.call("get_media", {{"id", "abc"}}));
}
BENCHMARK(BM_BuildInvokeOnly);

}  // namespace
