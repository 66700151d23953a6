#include "ipc/command_index.hpp"

#include <array>
#include <map>
#include <string>

namespace quorvane::ipc {
namespace {

// The records several replies share, as their writers write them (absent values as null).
constexpr std::array<NamedShape, 13> kNamedShapes{{
    {"MediaItem",
     "{id: text, sha256: text, relPath: text, kind: text, mime: text, sizeBytes: integer, durationMs: integer | null, "
     "width: integer | null, height: integer | null, title: text | null, source: text, thumbPath: text | null, "
     "sharerName: text | null, sharedFromUrl: text | null, remotePlayback: boolean, mediaMissing: boolean, "
     "speakerNamesJson: text | null, tagIds: list of text, createdAt: text, updatedAt: text, deletedAt?: text}"},
    {"Annotation",
     "{id: text, mediaId: text, kind: text, contentJson: text, model: text | null, createdAt: text, updatedAt: text}"},
    {"Tag", "{id: text, name: text, color: text, videoCount: integer, createdAt: text, updatedAt: text}"},
    {"RecordingNote",
     "{id: text, mediaId: text, offsetMs: integer, text: text, source: text, createdAt: text, updatedAt: text}"},
    {"Transcript",
     "{id: text, mediaId: text, lang: text | null, text: text, segmentsJson: text | null, model: text | null, "
     "createdAt: text, updatedAt: text, speakerNamesJson: text | null, langConfidence: number | null, "
     "langFlagged: boolean | null, emptyReason?: text}"},
    {"ShareInfo",
     "{id: text, state: text, url: text | null, pageUrl: text | null, expiresAt: text | null, takedownError?: text}"},
    // Values that are not finite (a draft's cut, trim or clip length) are written as null.
    {"EditSet",
     "{v: integer, cuts: list of (number | null), deleted: list of text, removedLines: list of integer, "
     "trim: {l: number | null, r: number | null}, clips: list of {id: text, title: text, durationMs: number | null, "
     "edits: {cuts: list of (number | null), deleted: list of text, removedLines: list of integer, "
     "trim: {l: number | null, r: number | null}}}}"},
    {"WhisperModelRow",
     "{id: text, label: text, size: integer, englishOnly: boolean, lang: text | null, downloaded: boolean, "
     "downloading: boolean, active: boolean, custom: boolean, damaged?: boolean}"},
    {"AiModelRow",
     "{id: text, label: text, sizeTotal: integer, license: text, downloaded: boolean, downloading: boolean, "
     "resident: boolean, active: boolean, custom: boolean}"},
    {"Exclusion", "{bundleId: text, app: text, title: text | null, enabled: boolean}"},
    {"CaptureTarget",
     "{mode: \"display\", displayId: integer | null, "
     "region: {x: number, y: number, width: number, height: number} | null} | {mode: \"window\", windowId: integer} "
     "| {mode: \"camera\", cameraId: text | null} | {mode: \"audio\"}"},
    {"StepState", "\"done\" | \"pending\""},
    {"ToolState", "\"missing\" | \"installed\" | \"connected\""},
}};

constexpr std::array<CommandInfo, 187> kIndex{{
    {"store_info", CommandKind::Sync, Subsystem::Shell,
      "{db_path: text, media_root: text, device_id: text, media_count: integer, sidecar_url: text}"},
    {"library_folder_notice", CommandKind::Sync, Subsystem::Library, "{missing: text | null, folder: text}"},
    {"database_notice", CommandKind::Sync, Subsystem::Library, "{damaged: text | null, copy: text | null, "
     "repaired: {items: integer | null, unreadableParts: integer | null, copy: text | null} | null}"},
    {"repair_database", CommandKind::Async, Subsystem::Library, "{items: integer, unreadableParts: integer}"},
    {"list_media", CommandKind::Sync, Subsystem::Library, "list of MediaItem"},
    {"rename_media", CommandKind::Sync, Subsystem::Library, "MediaItem"},
    {"trash_media", CommandKind::Sync, Subsystem::Library, "null"},
    {"list_trashed", CommandKind::Async, Subsystem::Library, "list of MediaItem"},
    {"trash_count", CommandKind::Async, Subsystem::Library, "integer"},
    {"empty_trash", CommandKind::Async, Subsystem::Library,
      "{deleted: integer, failed: list of {id: text, error: text}}"},
    {"search_media", CommandKind::Async, Subsystem::Library,
      "list of {item: MediaItem, score: number, snippet: text | null, snippetMarked: text | null, "
      "startMs: integer | null, endMs: integer | null, source: text}"},
    {"reveal_media", CommandKind::Sync, Subsystem::Library, "null"},
    {"reveal_extension_folder", CommandKind::Sync, Subsystem::Shell, "null"},
    {"export_media", CommandKind::Async, Subsystem::Library, "text"},
    {"permissions_status", CommandKind::Sync, Subsystem::Capture, "{screen: boolean, mic: boolean, camera: boolean}"},
    {"relaunch_app", CommandKind::Sync, Subsystem::Shell, "null"},
    {"share_media", CommandKind::Sync, Subsystem::Sharing, "ShareInfo"},
    {"revoke_share", CommandKind::Async, Subsystem::Sharing, "ShareInfo"},
    {"list_shares", CommandKind::Async, Subsystem::Sharing, "list of ShareInfo"},
    {"add_shared_link", CommandKind::Async, Subsystem::Sharing, "MediaItem"},
    {"probe_url", CommandKind::Async, Subsystem::LinkImport,
      "{meta: {title: text, durationMs: integer | null, thumbnailUrl: text | null, "
      "chapters: list of {startMs: integer, title: text}, captionLangs: list of text, webpageUrl: text, "
      "uploader: text | null}, captionsAvailable: boolean}"},
    {"import_from_url", CommandKind::Async, Subsystem::LinkImport, "MediaItem"},
    {"cancel_url_import", CommandKind::Async, Subsystem::LinkImport, "null"},
    {"fetch_shared_bytes", CommandKind::Async, Subsystem::Sharing, "MediaItem"},
    {"offload_media", CommandKind::Async, Subsystem::Sharing, "MediaItem"},
    {"check_shared_alive", CommandKind::Async, Subsystem::Sharing, "boolean"},
    {"get_settings", CommandKind::Sync, Subsystem::Sharing,
      "{r2Endpoint: text, r2Bucket: text, r2AccessKeyId: text, r2SecretAccessKey: text, r2PublicBaseUrl: text, "
      "workerUrl: text, workerToken: text, sharerName: text}"},
    {"get_capture_quality", CommandKind::Sync, Subsystem::Recording, "integer"},
    {"set_capture_quality", CommandKind::Sync, Subsystem::Recording, "integer"},
    {"get_capture_exclusions", CommandKind::Sync, Subsystem::Recording, "list of Exclusion"},
    {"set_capture_exclusions", CommandKind::Sync, Subsystem::Recording, "list of Exclusion"},
    {"restore_default_exclusions", CommandKind::Sync, Subsystem::Recording, "list of Exclusion"},
    {"get_meeting_detect", CommandKind::Sync, Subsystem::Recording, "boolean"},
    {"set_meeting_detect", CommandKind::Sync, Subsystem::Recording, "null"},
    {"get_aec_mic", CommandKind::Sync, Subsystem::Recording, "boolean"},
    {"set_aec_mic", CommandKind::Sync, Subsystem::Recording, "null"},
    {"meeting_record_now", CommandKind::Sync, Subsystem::Recording, "null"},
    {"set_meeting_suppress", CommandKind::Sync, Subsystem::Recording, "null"},
    {"set_media_root", CommandKind::Async, Subsystem::Library, "null"},
    {"detect_engines", CommandKind::Async, Subsystem::Enrichment,
      "list of {kind: text, installed: boolean, version: text | null, path: text | null}"},
    {"get_engine_config", CommandKind::Sync, Subsystem::Enrichment,
      "{engine: \"local\" | \"claude\" | \"codex\" | \"gemini\" | \"cloud\", "
      "claudeAuthMode: \"subscription\" | \"apiKey\", anthropicApiKey: text, cliPaths: {claude: text, codex: text, "
      "gemini: text}, cloudProvider: \"anthropic\" | \"openAi\" | \"custom\", cloudBaseUrl: text, cloudApiKey: text, "
      "cloudModel: text, autoSummarize: boolean}"},
    {"save_engine_config", CommandKind::Sync, Subsystem::Enrichment, "null"},
    {"validate_cloud_key", CommandKind::Async, Subsystem::Enrichment, "null"},
    {"get_stt_config", CommandKind::Sync, Subsystem::Enrichment,
      "{backend: \"local\" | \"cloud\", cloud: {baseUrl: text, apiKey: text, model: text}}"},
    {"save_stt_config", CommandKind::Sync, Subsystem::Enrichment, "null"},
    {"validate_stt_key", CommandKind::Async, Subsystem::Enrichment, "null"},
    {"connect_info", CommandKind::Sync, Subsystem::Mcp,
      "{mcpBinPath: text, mcpBinAvailable: boolean, dbPath: text, mediaRoot: text, httpPort: integer, "
      "hearthsidePort: integer, hearthsideBuilt: boolean}"},
    {"system_memory", CommandKind::Sync, Subsystem::Shell, "{totalBytes: integer}"},
    {"capture_status", CommandKind::Sync, Subsystem::Recording,
      "{supported: boolean, reason: text | null, permitted: boolean, cameraPermitted: boolean, "
      "micPermitted: boolean, windowsRecordable: boolean, recording: boolean, paused: boolean, starting: boolean, "
      "canPause: boolean, elapsedMs: integer | null, target: CaptureTarget | null, captureDevtools: boolean}"},
    {"capture_start", CommandKind::Async, Subsystem::Recording, "null"},
    {"capture_stop", CommandKind::Async, Subsystem::Recording, "null"},
    {"capture_cancel", CommandKind::Async, Subsystem::Recording, "null"},
    {"capture_pause", CommandKind::Async, Subsystem::Recording, "null"},
    {"capture_resume", CommandKind::Async, Subsystem::Recording, "null"},
    {"note_live", CommandKind::Sync, Subsystem::Recording, "null"},
    {"preferred_mic_name", CommandKind::Sync, Subsystem::Capture, "text | null"},
    {"activate_screen_recording", CommandKind::Sync, Subsystem::Capture, "boolean"},
    {"aec_spike_record", CommandKind::Sync, Subsystem::Capture,
      "{plain_path: text, vp_path: text, preferred_mic: text, effective_default_input: text, "
      "device_pinned: false, plain_format: text, vp_format_before_enable: text, vp_format_after_enable: text, "
      "secs: number, container: \"caf\"}"},
    {"activate_camera_access", CommandKind::Sync, Subsystem::Capture, "boolean"},
    {"activate_microphone_access", CommandKind::Sync, Subsystem::Capture, "boolean"},
    {"prompt_camera_access", CommandKind::Sync, Subsystem::Capture, "null"},
    {"prompt_microphone_access", CommandKind::Sync, Subsystem::Capture, "null"},
    {"get_devtools_log", CommandKind::Async, Subsystem::Mcp,
      "{entries: list of any, truncations: list of any, counts: any, windowTitle: text | null, "
      "browserBundleId: text | null} | null"},
    {"devtools_present_media_ids", CommandKind::Async, Subsystem::Mcp, "list of text"},
    {"devtools_extension_present", CommandKind::Sync, Subsystem::Mcp, "boolean"},
    {"devtools_extension_connected", CommandKind::Sync, Subsystem::Mcp, "boolean"},
    {"export_devtools_log", CommandKind::Async, Subsystem::Mcp, "text"},
    {"list_displays", CommandKind::Async, Subsystem::Capture,
      "list of {displayId: integer, width: integer, height: integer, x: number, y: number, primary: boolean, "
      "thumbnail: text | null}"},
    {"list_windows", CommandKind::Async, Subsystem::Capture,
      "list of {windowId: integer, title: text, appName: text, bundleId: text | null, ownerPid: integer | null, "
      "width: integer, height: integer}"},
    {"get_app_icon", CommandKind::Async, Subsystem::Capture, "text | null"},
    {"app_identity_for_path", CommandKind::Sync, Subsystem::Capture, "{bundleId: text, app: text} | null"},
    {"list_cameras", CommandKind::Async, Subsystem::Capture,
      "list of {cameraId: text, name: text, builtIn: boolean, continuity: false}"},
    {"show_region_selector", CommandKind::Async, Subsystem::Recording, "null"},
    {"show_companion", CommandKind::Sync, Subsystem::Recording, "null"},
    {"show_camera_bubble", CommandKind::Async, Subsystem::Recording, "null"},
    {"hide_camera_bubble", CommandKind::Sync, Subsystem::Recording, "null"},
    {"clamp_camera_bubble", CommandKind::Sync, Subsystem::Recording, "null"},
    {"corner_camera_bubble", CommandKind::Sync, Subsystem::Recording, "null"},
    {"show_record_frame", CommandKind::Async, Subsystem::Recording, "null"},
    {"hide_record_frame", CommandKind::Sync, Subsystem::Recording, "null"},
    {"show_countdown", CommandKind::Async, Subsystem::Recording, "null"},
    {"hide_countdown", CommandKind::Sync, Subsystem::Recording, "null"},
    {"show_record_controls", CommandKind::Sync, Subsystem::Recording, "null"},
    {"hide_record_controls", CommandKind::Sync, Subsystem::Recording, "null"},
    {"show_main_window", CommandKind::Sync, Subsystem::Shell, "null"},
    {"quit_app", CommandKind::Async, Subsystem::Shell, "{quitting: boolean}"},
    {"clamp_control_pair", CommandKind::Sync, Subsystem::Recording, "null"},
    {"set_controls_expanded", CommandKind::Sync, Subsystem::Recording, "null"},
    {"show_record_confirm", CommandKind::Sync, Subsystem::Recording, "null"},
    {"hide_record_confirm", CommandKind::Sync, Subsystem::Recording, "null"},
    {"set_meeting_banner_expanded", CommandKind::Sync, Subsystem::Recording, "null"},
    {"meeting_banner_hide", CommandKind::Sync, Subsystem::Recording, "null"},
    {"toggle_notepad", CommandKind::Sync, Subsystem::Recording, "null"},
    {"open_library", CommandKind::Sync, Subsystem::Shell, "null"},
    {"transcribe_media", CommandKind::Async, Subsystem::Transcription,
      "{mediaId: text, state: \"queued\", attempt: integer, alreadyRunning: false, "
      "unguarded?: true} | {mediaId: text, state: text, attempt: integer, startedAt: text | null, "
      "alreadyRunning: true}"},
    {"transcription_cancel", CommandKind::Async, Subsystem::Transcription, "null"},
    {"get_transcript", CommandKind::Async, Subsystem::Transcription, "Transcript | null"},
    {"has_transcript", CommandKind::Async, Subsystem::Transcription, "boolean"},
    {"transcription_in_flight", CommandKind::Async, Subsystem::Transcription, "boolean"},
    {"had_prior_diarization", CommandKind::Async, Subsystem::Transcription, "boolean"},
    {"whisper_model_status", CommandKind::Async, Subsystem::Transcription,
      "{state: \"ready\" | \"missing\" | \"downloading\", path: text, downloadedMb: integer, totalMb: integer}"},
    {"whisper_models_status", CommandKind::Async, Subsystem::Transcription, "list of WhisperModelRow"},
    {"whisper_model_download", CommandKind::Async, Subsystem::Transcription, "null"},
    {"whisper_model_cancel", CommandKind::Sync, Subsystem::Transcription, "null"},
    {"whisper_model_select", CommandKind::Async, Subsystem::Transcription, "null"},
    {"whisper_model_remove", CommandKind::Async, Subsystem::Transcription, "null"},
    {"whisper_add_custom_model", CommandKind::Async, Subsystem::Transcription, "WhisperModelRow"},
    {"whisper_add_custom_model_url", CommandKind::Async, Subsystem::Transcription, "WhisperModelRow"},
    {"whisper_default_language", CommandKind::Async, Subsystem::Transcription, "text"},
    {"whisper_set_default_language", CommandKind::Async, Subsystem::Transcription, "null"},
    {"whisper_lang_models", CommandKind::Async, Subsystem::Transcription, "map of text"},
    {"whisper_set_lang_models", CommandKind::Async, Subsystem::Transcription, "null"},
    {"whisper_dictionary", CommandKind::Async, Subsystem::Transcription, "list of text"},
    {"whisper_set_dictionary", CommandKind::Async, Subsystem::Transcription, "list of text"},
    {"ai_model_status", CommandKind::Async, Subsystem::Enrichment,
      "{downloaded: boolean, resident: boolean, downloading: boolean, sizeBytes: integer, downloadedMb: integer}"},
    {"ai_models_status", CommandKind::Async, Subsystem::Enrichment, "list of AiModelRow"},
    {"ai_model_select", CommandKind::Async, Subsystem::Enrichment, "null"},
    {"download_ai_model", CommandKind::Async, Subsystem::Enrichment, "null"},
    {"ai_model_cancel", CommandKind::Sync, Subsystem::Enrichment, "null"},
    {"remove_ai_model", CommandKind::Async, Subsystem::Enrichment, "null"},
    {"ai_add_custom_model", CommandKind::Async, Subsystem::Enrichment, "AiModelRow"},
    {"ai_add_custom_model_url", CommandKind::Async, Subsystem::Enrichment, "AiModelRow"},
    {"generate_enrichment", CommandKind::Sync, Subsystem::Enrichment, "null"},
    {"update_annotation", CommandKind::Sync, Subsystem::Library, "Annotation"},
    {"list_annotations", CommandKind::Sync, Subsystem::Library, "list of Annotation"},
    {"pipeline_status", CommandKind::Async, Subsystem::Enrichment,
      "{transcribed: StepState, speakers: StepState, summary: StepState, chapters: StepState, tasks: StepState}"},
    {"run_diarization", CommandKind::Async, Subsystem::Speakers, "null"},
    {"rename_speaker", CommandKind::Async, Subsystem::Speakers, "Transcript | null"},
    {"save_voice_profile", CommandKind::Async, Subsystem::Speakers, "null"},
    {"list_voice_profiles", CommandKind::Async, Subsystem::Speakers,
      "list of {name: text, exemplarCount: integer, updatedAt: text, color: text | null}"},
    {"delete_voice_profile", CommandKind::Async, Subsystem::Speakers, "null"},
    {"rename_voice_profile", CommandKind::Async, Subsystem::Speakers, "null"},
    {"set_voice_color", CommandKind::Async, Subsystem::Speakers, "null"},
    {"merge_voice_profiles", CommandKind::Async, Subsystem::Speakers, "null"},
    {"count_transcripts_naming_speaker", CommandKind::Async, Subsystem::Speakers, "integer"},
    {"rename_speaker_name_everywhere", CommandKind::Async, Subsystem::Speakers, "integer"},
    {"diarize_model_status", CommandKind::Async, Subsystem::Speakers,
      "{state: \"missing\" | \"ready\" | \"downloading\", downloadedMb: integer, totalMb: integer}"},
    {"diarize_model_download", CommandKind::Async, Subsystem::Speakers, "null"},
    {"diarize_model_remove", CommandKind::Async, Subsystem::Speakers, "null"},
    {"get_edits", CommandKind::Async, Subsystem::Editor, "EditSet | null"},
    {"save_edits", CommandKind::Sync, Subsystem::Editor, "EditSet"},
    // The sections of an item's edits as the editor shows and the render keeps them.
    {"edit_sections", CommandKind::Async, Subsystem::Editor,
      "{durationMs: integer, keptMs: integer, sections: list of {start: number, end: number, startMs: integer, "
      "endMs: integer, key: text, deleted: boolean, deletedBy: list of text}, "
      "kept: list of {startMs: integer, endMs: integer}}"},
    {"save_note", CommandKind::Sync, Subsystem::Library, "Annotation"},
    {"save_summary", CommandKind::Sync, Subsystem::Library, "Annotation"},
    {"update_note", CommandKind::Sync, Subsystem::Library, "Annotation"},
    {"list_notes", CommandKind::Async, Subsystem::Library, "list of Annotation"},
    {"delete_note", CommandKind::Sync, Subsystem::Library, "null"},
    {"get_notes", CommandKind::Sync, Subsystem::Library, "list of RecordingNote"},
    {"update_recording_note", CommandKind::Sync, Subsystem::Library, "RecordingNote"},
    {"delete_recording_note", CommandKind::Sync, Subsystem::Library, "null"},
    {"note_counts", CommandKind::Async, Subsystem::Library, "list of [text, integer]"},
    {"detect_scenes", CommandKind::Async, Subsystem::Library,
      "{mediaId: text, marks: list of {tMs: integer, frameRelPath: text, reason: text}, alreadyRunning: boolean, "
      "detected?: false}"},
    {"list_tags", CommandKind::Async, Subsystem::Library, "list of Tag"},
    {"create_tag", CommandKind::Sync, Subsystem::Library, "Tag"},
    {"update_tag", CommandKind::Sync, Subsystem::Library, "Tag"},
    {"delete_tag", CommandKind::Sync, Subsystem::Library, "null"},
    {"add_tag_to_media", CommandKind::Sync, Subsystem::Library, "null"},
    {"remove_tag_from_media", CommandKind::Sync, Subsystem::Library, "null"},
    {"media_has_audio", CommandKind::Async, Subsystem::Editor, "boolean"},
    {"prepare_editor_assets", CommandKind::Async, Subsystem::Editor,
      "{waveform: text | null, filmstrip: {count: integer, intervalMs: integer} | null}"},
    {"detect_silences", CommandKind::Async, Subsystem::Editor, "list of {startMs: integer, endMs: integer}"},
    {"render_edits", CommandKind::Async, Subsystem::Editor, "MediaItem"},
    {"stitch_media", CommandKind::Async, Subsystem::Editor, "MediaItem"},
    {"render_timeline", CommandKind::Async, Subsystem::Editor, "MediaItem"},
    {"cancel_render", CommandKind::Sync, Subsystem::Editor, "boolean"},
    {"onboarding_state", CommandKind::Sync, Subsystem::CloudSetup, "{needsOnboarding: boolean, checkpoint: any}"},
    {"connect_cloudflare", CommandKind::Async, Subsystem::CloudSetup, "list of {id: text, name: text}"},
    {"start_provisioning", CommandKind::Async, Subsystem::CloudSetup, "{publicBaseUrl: text, mcpUrl: text}"},
    {"skip_onboarding", CommandKind::Sync, Subsystem::CloudSetup, "null"},
    {"open_external", CommandKind::Sync, Subsystem::CloudSetup, "null"},
    {"set_onboarding_checkpoint", CommandKind::Sync, Subsystem::CloudSetup, "null"},
    {"clear_onboarding_checkpoint", CommandKind::Sync, Subsystem::CloudSetup, "null"},
    {"b2_start_provisioning", CommandKind::Async, Subsystem::CloudSetup, "{publicBaseUrl: text, bucket: text}"},
    {"detect_tools", CommandKind::Sync, Subsystem::Mcp,
      "{claudeCode: ToolState, cursor: ToolState, claudeDesktop: ToolState}"},
    {"list_tools", CommandKind::Sync, Subsystem::Mcp,
      "list of {id: text, name: text, state: ToolState, auto: boolean}"},
    {"connect_tool", CommandKind::Sync, Subsystem::Mcp, "text"},
    {"play_media", CommandKind::Sync, Subsystem::Library, "null"},
    {"restore_media", CommandKind::Sync, Subsystem::Library, "null"},
    {"save_settings", CommandKind::Sync, Subsystem::Sharing, "null"},
    {"set_capture_prefs", CommandKind::Sync, Subsystem::Recording, "null"},
    {"get_media", CommandKind::Async, Subsystem::Library, "MediaItem | null"},
    {"list_media_page", CommandKind::Async, Subsystem::Library, "list of MediaItem"},
    {"media_count", CommandKind::Async, Subsystem::Library, "integer"},
    {"import_media", CommandKind::Async, Subsystem::Library, "list of MediaItem"},
    {"delete_media_forever", CommandKind::Async, Subsystem::Library, "null"},
    {"list_url_imports", CommandKind::Async, Subsystem::LinkImport,
      "list of {id: text, url: text, mode: text, title: text | null, state: text, error: text | null, "
      "mediaId: text | null, createdAt: text, startedAt: text | null, finishedAt: text | null}"},
    {"upgrade_url_to_full", CommandKind::Async, Subsystem::LinkImport, "MediaItem"},
}};

constexpr std::array<std::string_view, 4> kShellCommands{kOpenDialogCommand, kSetWindowSizeCommand,
                                                         kFollowPointerCommand, kWindowPaintedCommand};
// The chosen paths, or null when the dialog was dismissed; the resize, the move and the painted
// report answer nothing.
constexpr std::array<std::string_view, 4> kShellReplies{"list of text | null", "null", "null", "null"};
static_assert(kShellReplies.size() == kShellCommands.size(), "one reply per shell call");

}  // namespace

std::span<const CommandInfo> command_index() { return kIndex; }
std::span<const NamedShape> named_shapes() { return kNamedShapes; }
std::span<const std::string_view> shell_commands() { return kShellCommands; }

const CommandInfo* find_command(std::string_view name) {
  for (const auto& info : kIndex) {
    if (info.name.size() == name.size() && info.name == name) return &info;
  }
  return nullptr;
}

std::optional<std::string_view> reply_text(std::string_view command) {
  if (const CommandInfo* info = find_command(command)) return info->reply;
  for (std::size_t i = 0; i < kShellCommands.size(); ++i) {
    if (kShellCommands[i] == command) return kShellReplies[i];
  }
  return std::nullopt;
}

const Shape* reply_shape(std::string_view command) {
  static const std::map<std::string_view, Shape> shapes = [] {
    std::map<std::string_view, Shape> out;
    auto add = [&out](std::string_view name, std::string_view text) {
      if (auto shape = read_shape(text)) out.emplace(name, std::move(*shape));
    };
    for (const auto& info : kIndex) add(info.name, info.reply);
    for (std::size_t i = 0; i < kShellCommands.size(); ++i) add(kShellCommands[i], kShellReplies[i]);
    return out;
  }();
  auto it = shapes.find(command);
  return it == shapes.end() ? nullptr : &it->second;
}

}  // namespace quorvane::ipc
