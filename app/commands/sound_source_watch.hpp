#pragma once
// The sound server's capture sources, kept in memory from the server's own change events, so a
// status that is polled answers without a round trip. One connection with its own loop thread:
// the list is read once it connects, then each source added, changed or removed is applied as
// the server tells it. While no server is connected (none yet, or it went away) the answer is
// "no server", never the last list; the connection is tried again, more slowly while it fails.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvane::commands {

struct SoundSource {
  std::uint32_t index = 0;
  std::string name;
  bool monitor = false;  // the monitor of a sink: what is played, not a microphone
};

struct SoundSourceWatchOptions {
  std::string server;  // empty: the server libpulse finds (PULSE_SERVER, the user's session)
  std::chrono::milliseconds first_retry{200};
  std::chrono::milliseconds longest_retry{2000};
};

class SoundSourceWatch {
 public:
  explicit SoundSourceWatch(SoundSourceWatchOptions options = {});
  ~SoundSourceWatch();
  SoundSourceWatch(const SoundSourceWatch&) = delete;
  SoundSourceWatch& operator=(const SoundSourceWatch&) = delete;

  // The sources in index order, or none while no server is connected. Until the first
  // connection has either listed the sources or failed, waits up to `first_wait` for it.
  std::optional<std::vector<SoundSource>> sources(std::chrono::milliseconds first_wait) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process's own watch of the default server, started on first use and kept until exit.
SoundSourceWatch& sound_source_watch();

// A source that is not a sink's monitor.
bool has_microphone(std::span<const SoundSource> sources);

}  // namespace quorvane::commands
