#pragma once
// The application's subsystems, numbered as the command index and the start-up list name them.
#include <string_view>

namespace quorvane::ipc {

enum class Subsystem {
  Shell = 1,       // windows, start-up, managed state, the command surface
  Library,         // the store and the library commands
  Capture,         // recorder back ends and capture sources
  Recording,       // the recording state machine, preferences and overlays
  Transcription,   // whisper models, transcription jobs, transcripts
  Speakers,        // diarization and voice profiles
  Enrichment,      // AI engines, summaries, titles, model catalogue
  LinkImport,      // media brought in from a pasted link
  Sharing,         // publishing, manifests, expiry, received links
  CloudSetup,      // bucket provisioning and onboarding
  Mcp,             // the local HTTP server and DevTools capture
  Editor,          // edit drafts and renders
};

// "shell", "library", ... as logs and generated files name it.
constexpr std::string_view subsystem_name(Subsystem subsystem) {
  switch (subsystem) {
    case Subsystem::Shell: return "shell";
    case Subsystem::Library: return "library";
    case Subsystem::Capture: return "capture";
    case Subsystem::Recording: return "recording";
    case Subsystem::Transcription: return "transcription";
    case Subsystem::Speakers: return "speakers";
    case Subsystem::Enrichment: return "enrichment";
    case Subsystem::LinkImport: return "link-import";
    case Subsystem::Sharing: return "sharing";
    case Subsystem::CloudSetup: return "cloud-setup";
    case Subsystem::Mcp: return "mcp";
    case Subsystem::Editor: return "editor";
  }
  return "unknown";
}

}  // namespace quorvane::ipc
