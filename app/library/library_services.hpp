#pragma once
// What the library hands over to subsystems that live elsewhere. Each subsystem registers its
// service in the shell's state registry; until one is registered, its step does nothing.
#include <functional>
#include <string>
#include <string_view>

#include "core/core_error.hpp"
#include "core/store.hpp"

namespace quorvane::library {

// Transcription: after an import, the new audio and video items are handed over one after the
// other.
struct TranscriptionService {
  // Claims the item's transcription job and, when the claim is granted, runs it to its end.
  std::function<void(const std::string& media_id)> queue_transcription;
};

// Sharing: before an item is deleted for good, its published share comes down.
struct SharingService {
  // Takes down the item's published share objects and resets its share state; an error stops
  // the delete before anything is removed.
  std::function<core::CoreStatus(core::Store& store, std::string_view media_id)> take_down_share;
};

// Recording control: the library folder cannot move while a recording writes into it.
struct RecordingActivity {
  std::function<bool()> is_recording_active;
};

}  // namespace quorvane::library
