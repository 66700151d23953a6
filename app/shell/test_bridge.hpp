#pragma once
// The loopback test bridge of the headless shell: serves the front end to a browser and carries
// its invoke calls, window emits and events over HTTP on 127.0.0.1, guarded by the invoke key;
// a request whose Host is not 127.0.0.1, localhost or [::1] gets 403.
// It exists so the front end can be driven end to end without a window system.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "ipc/invoke.hpp"
#include "runtime/result.hpp"
#include "shell/headless_shell.hpp"

namespace quorvane::shell {

struct BridgeAsset {
  std::string mime;
  std::string bytes;
};

struct TestBridgeOptions {
  uint16_t port = 0;  // 0: any free port
  // The page's files by path ("/index.html", "/assets/..."); nothing when unknown.
  std::function<std::optional<BridgeAsset>(std::string_view path)> assets;
  // Every call from the page, on the shell's main thread.
  std::function<void(ipc::Invoke)> dispatch;
  // The library folder for /media/ requests; nothing while start-up has not made it known.
  std::function<std::optional<std::filesystem::path>()> library_folder;
  // The commands the page may call, told to it in /index.html; without it the page is not told.
  std::function<std::vector<std::string>()> command_names;
  // A browser's connection stays open this long between requests; stop() ends the idle ones at
  // once all the same.
  std::chrono::seconds keep_alive_idle{30};
};

class TestBridge {
 public:
  TestBridge(HeadlessShell& shell, TestBridgeOptions options);
  ~TestBridge();
  TestBridge(const TestBridge&) = delete;
  TestBridge& operator=(const TestBridge&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own; returns the port.
  Result<uint16_t> start();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::shell
