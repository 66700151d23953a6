/*
 * Decides when use of a microphone becomes an offer, and which label the offer carries. update()
 * is a small state machine fed with one reading at a time; it keeps only its state and the time
 * stamps, so time passes for it only through `now`. classify_meeting is independent of that state.
 */
#include "meeting/meeting_offer.hpp"

#include <glib.h>

namespace quorvane::meeting {

namespace {

// Elapsed time counts in whole seconds (3.9 s is 3).
bool at_least(Clock::time_point from, Clock::time_point now, std::chrono::seconds wanted) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - from) >= wanted;
}

// Unicode lower case, as device names may carry any script.
std::string lower(const std::string& text) {
  gchar* folded = g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size()));
  if (folded == nullptr) return text;
  std::string out(folded);
  g_free(folded);
  return out;
}

}  // namespace

bool MeetingOffer::update(bool in_use, bool busy, Clock::time_point now) {
  switch (state_) {
    case State::Idle:
      // Busy is tested before use, so a recording under way leads to Quiet and not to a pending
      // offer.
      if (busy) {
        state_ = State::Quiet;
        idle_since_.reset();
      } else if (in_use) {
        state_ = State::Pending;
        since_ = now;
      }
      return false;
    case State::Pending:
      if (busy) {
        state_ = State::Quiet;
        idle_since_.reset();
      } else if (!in_use) {
        // One unused reading drops the count: use seen at 0 s, none at 3 s and use again at 5 s
        // gives an offer at 9 s at the earliest.
        state_ = State::Idle;
      } else if (at_least(since_, now, kOfferAfter)) {
        state_ = State::Quiet;
        idle_since_.reset();
        return true;
      }
      return false;
    case State::Quiet:
      if (in_use || busy) {
        // Any use restarts the rest: idle from 10 s, in use at 35 s and idle again at 37 s re-arms
        // at 67 s at the earliest.
        idle_since_.reset();
      } else if (!idle_since_) {
        idle_since_ = now;
      } else if (at_least(*idle_since_, now, kRearmAfter)) {
        state_ = State::Idle;
        idle_since_.reset();
      }
      return false;
  }
  return false;
}

std::string classify_meeting(const std::vector<std::string>& names, const std::optional<std::string>& frontmost) {
  // Device names win over the frontmost app, and the first matching device decides. The searched
  // texts are lower case because the name has been folded.
  for (const auto& name : names) {
    const std::string folded = lower(name);
    if (folded.find("microsoft teams audio") != std::string::npos) return "Teams meeting detected";
    if (folded.find("zoomaudiodevice") != std::string::npos) return "Zoom meeting detected";
    if (folded.find("webex") != std::string::npos) return "Webex meeting detected";
  }
  if (frontmost) {
    const std::string& id = *frontmost;
    if (id == "us.zoom.xos") return "Zoom meeting detected";
    if (id == "com.apple.FaceTime") return "Call detected";
    if (id == "com.microsoft.teams2") return "Teams meeting detected";
    if (id == "com.tinyspeck.slackmacgap") return "Huddle detected";
    if (id.starts_with("com.cisco.") || id.starts_with("com.webex.") || id.starts_with("Cisco-Systems.")) {
      return "Webex meeting detected";
    }
  }
  return kGenericMeeting;
}

}  // namespace quorvane::meeting
