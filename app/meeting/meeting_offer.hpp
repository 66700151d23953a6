#pragma once
// When a meeting is offered: an input device in use for 4 whole seconds while nothing keeps the
// detector quiet (a recording being made or started, or offers suppressed). After an offer, and
// while busy, it stays quiet until the microphone has rested for 30 whole seconds.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.hpp"

namespace quorvane::meeting {

inline constexpr std::chrono::seconds kOfferAfter{4};
inline constexpr std::chrono::seconds kRearmAfter{30};

class MeetingOffer {
 public:
  enum class State { Idle, Pending, Quiet };

  // One evaluation at `now`; true when it makes an offer.
  bool update(bool in_use, bool busy, Clock::time_point now);
  State state() const { return state_; }

 private:
  State state_ = State::Idle;
  Clock::time_point since_{};                     // Pending: in use since
  std::optional<Clock::time_point> idle_since_;  // Quiet: idle since
};

// The situation named from the names of the devices in use and the frontmost application's id:
// "Teams meeting detected", "Zoom meeting detected", "Webex meeting detected", "Call detected",
// "Huddle detected" or the generic "Meeting detected".
std::string classify_meeting(const std::vector<std::string>& names, const std::optional<std::string>& frontmost);

inline constexpr const char* kGenericMeeting = "Meeting detected";

}  // namespace quorvane::meeting
