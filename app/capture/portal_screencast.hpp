#pragma once
// A screen-cast session of the desktop portal (org.freedesktop.portal.ScreenCast), the only way
// a Wayland client may read the screen: CreateSession, SelectSources, Start (the portal may show
// its dialog here), then OpenPipeWireRemote, which hands over the PipeWire connection the stream
// is read from.
//
// Each session has its own bus connection: closing it (the destructor) ends the session, and the
// portal stops the stream. Calls block. A call that shows no dialog is given up when the portal
// has not answered within kPortalAnswerLimit on the request's clock (a portal whose screen-cast
// service died never answers); the dialog (a Start that restores no kept choice) can keep Start
// waiting as long as the person takes.
//
// The desktop may end the cast itself (its screen-sharing indicator's Stop): the session's
// Closed signal then reaches the watcher given to watch_closed, on a thread of the session's own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "runtime/unique_fd.hpp"

namespace quorvane::capture {

enum class PortalSource : std::uint32_t { Monitor = 1, Window = 2 };

// The portal's cursor modes; what the desktop offers is looked up, and Embedded falls back to
// Hidden where it is not offered.
enum class PortalCursor : std::uint32_t { Hidden = 1, Embedded = 2 };

struct PortalRequest {
  PortalSource source = PortalSource::Monitor;
  PortalCursor cursor = PortalCursor::Embedded;
  // From an earlier session: the portal then skips its dialog and reuses that choice.
  std::optional<std::string> restore_token;
  // What the answer limit is measured on; null: the steady clock.
  Clock* clock = nullptr;
};

// How long a portal call that shows no dialog may go unanswered.
inline constexpr std::chrono::seconds kPortalAnswerLimit{30};

struct PortalStream {
  std::uint32_t node_id = 0;
  // Where the stream's source sits on the desktop and its size, when the portal says.
  std::optional<std::pair<std::int32_t, std::int32_t>> position;
  std::optional<std::pair<std::int32_t, std::int32_t>> size;
};

class PortalScreenCast {
 public:
  // Runs the whole handshake. A refusal in the dialog is the screen-recording permission error.
  static Result<std::unique_ptr<PortalScreenCast>> start(const PortalRequest& request);
  ~PortalScreenCast();
  PortalScreenCast(const PortalScreenCast&) = delete;
  PortalScreenCast& operator=(const PortalScreenCast&) = delete;

  const PortalStream& stream() const { return stream_; }
  // The PipeWire connection the stream is read from (owned here).
  int pipewire_fd() const { return pipewire_fd_.get(); }
  // Another connection to the same stream, for the caller: one connection serves one client
  // (two speaking over one socket garble each other).
  Result<UniqueFd> open_pipewire_remote();
  // The token that lets the next session skip the dialog, when the portal issued one.
  const std::optional<std::string>& restore_token() const { return restore_token_; }
  // From now on until the session ends here, `closed` runs once if the desktop closes the
  // session. Call once.
  void watch_closed(std::function<void()> closed);

  struct Bus;

 private:
  PortalScreenCast() = default;
  std::unique_ptr<Bus> bus_;
  std::string session_handle_;
  PortalStream stream_;
  UniqueFd pipewire_fd_;
  std::optional<std::string> restore_token_;
  std::thread watcher_;
};

// What a recording's end is called when the desktop ended its screen cast.
inline constexpr std::string_view kScreenCastEnded = "the desktop ended the screen cast";

// What it is called when PipeWire, which carries every screen cast, went away under it.
inline constexpr std::string_view kScreenCastServiceStopped =
    "PipeWire, the desktop's screen-cast service, stopped; start a new recording once it runs again (logging out "
    "and back in restarts it)";

// Why a start failed when the portal left a call unanswered (kPortalAnswerLimit).
inline constexpr std::string_view kPortalNoAnswer =
    "the desktop's screen-sharing portal did not answer for 30 seconds, so nothing was recorded (if this keeps "
    "happening, its screen-cast service has stopped: log out and back in)";

// Why a start failed when the portal could not restore the kept choice it was offered.
inline constexpr std::string_view kPortalKeptChoiceFailed =
    "the desktop's screen-sharing portal could not reuse the choice made last time; press Start again to choose "
    "what to share";

// The screen-recording permission error, as a refusal in the portal's dialog reports it.
inline constexpr std::string_view kScreenPermissionNeeded =
    "screen sharing was declined in the desktop's dialog: start the recording again and choose Share there";

}  // namespace quorvane::capture
