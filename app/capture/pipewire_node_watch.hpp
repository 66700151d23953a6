#pragma once
// Watches the node of a portal's PipeWire stream on a connection of its own (a second remote the
// portal opened for it; the reader's connection cannot be shared): when the node goes (the
// desktop ended the cast) or the connection breaks (PipeWire itself went away), `gone` runs once,
// on the watch's thread, with which of the two it was.
//
// GStreamer's pipewiresrc reports neither: a consumer whose producer vanished is only unlinked,
// and the feed would repeat its last frame for ever.
#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/result.hpp"
#include "runtime/unique_fd.hpp"

namespace quorvane::capture {

enum class NodeGone { Removed, ConnectionLost };

class PipewireNodeWatch {
 public:
  static Result<std::unique_ptr<PipewireNodeWatch>> start(UniqueFd connection, std::uint32_t node_id,
                                                          std::function<void(NodeGone)> gone);
  // Stops watching; `gone` does not run after this returns.
  ~PipewireNodeWatch();
  PipewireNodeWatch(const PipewireNodeWatch&) = delete;
  PipewireNodeWatch& operator=(const PipewireNodeWatch&) = delete;

  struct Loop;

 private:
  PipewireNodeWatch() = default;
  std::unique_ptr<Loop> loop_;
};

}  // namespace quorvane::capture
