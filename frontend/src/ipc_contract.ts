// Written by the build (tools/ipc_contract_ts.cpp) from the back end's tables: the command
// index (names and replies) and event catalogue in app/ipc/ and the argument records the
// command bodies read.
// Change those, not this file.

// Every command of the back end's index.
export type CommandName =
  | 'store_info'
  | 'library_folder_notice'
  | 'database_notice'
  | 'repair_database'
  | 'list_media'
  | 'rename_media'
  | 'trash_media'
  | 'list_trashed'
  | 'trash_count'
  | 'empty_trash'
  | 'search_media'
  | 'reveal_media'
  | 'reveal_extension_folder'
  | 'export_media'
  | 'permissions_status'
  | 'relaunch_app'
  | 'share_media'
  | 'revoke_share'
  | 'list_shares'
  | 'add_shared_link'
  | 'probe_url'
  | 'import_from_url'
  | 'cancel_url_import'
  | 'fetch_shared_bytes'
  | 'offload_media'
  | 'check_shared_alive'
  | 'get_settings'
  | 'get_capture_quality'
  | 'set_capture_quality'
  | 'get_capture_exclusions'
  | 'set_capture_exclusions'
  | 'restore_default_exclusions'
  | 'get_meeting_detect'
  | 'set_meeting_detect'
  | 'get_aec_mic'
  | 'set_aec_mic'
  | 'meeting_record_now'
  | 'set_meeting_suppress'
  | 'set_media_root'
  | 'detect_engines'
  | 'get_engine_config'
  | 'save_engine_config'
  | 'validate_cloud_key'
  | 'get_stt_config'
  | 'save_stt_config'
  | 'validate_stt_key'
  | 'connect_info'
  | 'system_memory'
  | 'capture_status'
  | 'capture_start'
  | 'capture_stop'
  | 'capture_cancel'
  | 'capture_pause'
  | 'capture_resume'
  | 'note_live'
  | 'preferred_mic_name'
  | 'activate_screen_recording'
  | 'aec_spike_record'
  | 'activate_camera_access'
  | 'activate_microphone_access'
  | 'prompt_camera_access'
  | 'prompt_microphone_access'
  | 'get_devtools_log'
  | 'devtools_present_media_ids'
  | 'devtools_extension_present'
  | 'devtools_extension_connected'
  | 'export_devtools_log'
  | 'list_displays'
  | 'list_windows'
  | 'get_app_icon'
  | 'app_identity_for_path'
  | 'list_cameras'
  | 'show_region_selector'
  | 'show_companion'
  | 'show_camera_bubble'
  | 'hide_camera_bubble'
  | 'clamp_camera_bubble'
  | 'corner_camera_bubble'
  | 'show_record_frame'
  | 'hide_record_frame'
  | 'show_countdown'
  | 'hide_countdown'
  | 'show_record_controls'
  | 'hide_record_controls'
  | 'show_main_window'
  | 'quit_app'
  | 'clamp_control_pair'
  | 'set_controls_expanded'
  | 'show_record_confirm'
  | 'hide_record_confirm'
  | 'set_meeting_banner_expanded'
  | 'meeting_banner_hide'
  | 'toggle_notepad'
  | 'open_library'
  | 'transcribe_media'
  | 'transcription_cancel'
  | 'get_transcript'
  | 'has_transcript'
  | 'transcription_in_flight'
  | 'had_prior_diarization'
  | 'whisper_model_status'
  | 'whisper_models_status'
  | 'whisper_model_download'
  | 'whisper_model_cancel'
  | 'whisper_model_select'
  | 'whisper_model_remove'
  | 'whisper_add_custom_model'
  | 'whisper_add_custom_model_url'
  | 'whisper_default_language'
  | 'whisper_set_default_language'
  | 'whisper_lang_models'
  | 'whisper_set_lang_models'
  | 'whisper_dictionary'
  | 'whisper_set_dictionary'
  | 'ai_model_status'
  | 'ai_models_status'
  | 'ai_model_select'
  | 'download_ai_model'
  | 'ai_model_cancel'
  | 'remove_ai_model'
  | 'ai_add_custom_model'
  | 'ai_add_custom_model_url'
  | 'generate_enrichment'
  | 'update_annotation'
  | 'list_annotations'
  | 'pipeline_status'
  | 'run_diarization'
  | 'rename_speaker'
  | 'save_voice_profile'
  | 'list_voice_profiles'
  | 'delete_voice_profile'
  | 'rename_voice_profile'
  | 'set_voice_color'
  | 'merge_voice_profiles'
  | 'count_transcripts_naming_speaker'
  | 'rename_speaker_name_everywhere'
  | 'diarize_model_status'
  | 'diarize_model_download'
  | 'diarize_model_remove'
  | 'get_edits'
  | 'save_edits'
  | 'edit_sections'
  | 'save_note'
  | 'save_summary'
  | 'update_note'
  | 'list_notes'
  | 'delete_note'
  | 'get_notes'
  | 'update_recording_note'
  | 'delete_recording_note'
  | 'note_counts'
  | 'detect_scenes'
  | 'list_tags'
  | 'create_tag'
  | 'update_tag'
  | 'delete_tag'
  | 'add_tag_to_media'
  | 'remove_tag_from_media'
  | 'media_has_audio'
  | 'prepare_editor_assets'
  | 'detect_silences'
  | 'render_edits'
  | 'stitch_media'
  | 'render_timeline'
  | 'cancel_render'
  | 'onboarding_state'
  | 'connect_cloudflare'
  | 'start_provisioning'
  | 'skip_onboarding'
  | 'open_external'
  | 'set_onboarding_checkpoint'
  | 'clear_onboarding_checkpoint'
  | 'b2_start_provisioning'
  | 'detect_tools'
  | 'list_tools'
  | 'connect_tool'
  | 'play_media'
  | 'restore_media'
  | 'save_settings'
  | 'set_capture_prefs'
  | 'get_media'
  | 'list_media_page'
  | 'media_count'
  | 'import_media'
  | 'delete_media_forever'
  | 'list_url_imports'
  | 'upgrade_url_to_full';

// Calls the windowed shell answers itself.
export type ShellCommandName =
  | 'plugin:dialog|open'
  | 'plugin:window|set_size'
  | 'plugin:window|follow_pointer'
  | 'plugin:window|painted';

// Events the back end sends to the pages.
export type SentEventName =
  | 'library:changed'
  | 'library:damaged'
  | 'open-clip'
  | 'menu:open-settings'
  | 'app:confirm-quit'
  | 'capture:state'
  | 'capture:preroll'
  | 'countdown:tick'
  | 'capture:error'
  | 'capture:stalled'
  | 'capture:delayed'
  | 'capture:processing'
  | 'capture:recovered'
  | 'capture:duplicate'
  | 'meeting-detected'
  | 'meeting:show'
  | 'popover:shown'
  | 'popover:hidden'
  | 'popover:set-mode'
  | 'controls:hover'
  | 'bubble:shown'
  | 'bubble:shape'
  | 'frame:mode'
  | 'transcribe:started'
  | 'transcribe:progress'
  | 'transcribe:done'
  | 'transcribe:error'
  | 'whisper:model-progress'
  | 'whisper:model-ready'
  | 'whisper:model-cancelled'
  | 'whisper:model-error'
  | 'diarize:started'
  | 'diarize:done'
  | 'diarize:error'
  | 'diarize:model-progress'
  | 'diarize:model-ready'
  | 'diarize:model-error'
  | 'speakers:renamed'
  | 'enrich:summary-started'
  | 'enrich:tasks-started'
  | 'enrich:summary-done'
  | 'enrich:tasks-done'
  | 'enrich:summary-error'
  | 'enrich:tasks-error'
  | 'enrich:engine-fallback'
  | 'title:autogen'
  | 'ai:model-progress'
  | 'ai:model-ready'
  | 'ai:model-cancelled'
  | 'ai:model-error'
  | 'share:progress'
  | 'share:synced'
  | 'share:failed'
  | 'share:refreshing'
  | 'share:refreshed'
  | 'share:refresh-failed'
  | 'share:resuming'
  | 'setup-progress'
  | 'b2-setup-progress'
  | 'editor:render-progress'
  | 'editor:assets-progress';

// Events the back end listens to (pages emit them).
export type ListenedEventName =
  | 'countdown:ready'
  | 'countdown:action'
  | 'deep-link://new-url';

// Events the pages send each other through the back end.
export type PageEventName =
  | 'bubble:summoned'
  | 'bubble:dismissed'
  | 'bubble:live'
  | 'bubble:ready'
  | 'capture:region-selected'
  | 'capture:region-cancelled'
  | 'popover:visible'
  | 'rec:intent'
  | 'rec:start-request'
  | 'confirm:result'
  | 'theme:changed';

// The reasons "library:changed" carries.
export type LibraryChangeReason =
  | 'import'
  | 'delete'
  | 'trash'
  | 'restore'
  | 'rename'
  | 'note'
  | 'summary'
  | 'tag'
  | 'capture'
  | 'devtools'
  | 'auto-title'
  | 'url-import'
  | 'url-upgrade'
  | 'share-state'
  | 'share-synced'
  | 'share-failed'
  | 'share-revoked'
  | 'offload'
  | 'keep-local'
  | 'shared-import'
  | 'share-expired'
  | 'thumbs-upgraded'
  | 'b2-connected'
  | 'onboarding-complete'
  | 'edit'
  | 'recount';

// What each command takes, as its body reads it (unlisted keys are never read).
export interface CommandArgs {
  'store_info': Record<string, never>;
  'library_folder_notice': Record<string, never>;
  'database_notice': Record<string, never>;
  'repair_database': Record<string, never>;
  'list_media': Record<string, never>;
  'rename_media': { 'id': string; 'title': string; };
  'trash_media': { 'id': string; };
  'list_trashed': Record<string, never>;
  'trash_count': Record<string, never>;
  'empty_trash': Record<string, never>;
  'search_media': { 'query': string; 'limit'?: number | null; };
  'reveal_media': { 'id': string; };
  'reveal_extension_folder': Record<string, never>;
  'export_media': { 'id': string; };
  'permissions_status': Record<string, never>;
  'relaunch_app': Record<string, never>;
  'share_media': { 'id': string; 'ttlDays'?: number | null; };
  'revoke_share': { 'id': string; };
  'list_shares': Record<string, never>;
  'add_shared_link': { 'url': string; };
  'probe_url': { 'url': string; };
  'import_from_url': { 'url': string; 'mode': string; };
  'cancel_url_import': { 'jobId': string; };
  'fetch_shared_bytes': { 'id': string; };
  'offload_media': { 'id': string; };
  'check_shared_alive': { 'id': string; };
  'get_settings': Record<string, never>;
  'get_capture_quality': Record<string, never>;
  'set_capture_quality': { 'longEdge': number; };
  'get_capture_exclusions': Record<string, never>;
  'set_capture_exclusions': { 'exclusions': Array<{ 'bundleId'?: string; 'app': string; 'title'?: string | null; 'enabled'?: boolean; }>; };
  'restore_default_exclusions': Record<string, never>;
  'get_meeting_detect': Record<string, never>;
  'set_meeting_detect': { 'on': boolean; };
  'get_aec_mic': Record<string, never>;
  'set_aec_mic': { 'on': boolean; };
  'meeting_record_now': Record<string, never>;
  'set_meeting_suppress': { 'on': boolean; };
  'set_media_root': { 'path': string; };
  'detect_engines': Record<string, never>;
  'get_engine_config': Record<string, never>;
  'save_engine_config': { 'config': { 'engine': 'local' | 'claude' | 'codex' | 'gemini' | 'cloud'; 'claudeAuthMode': 'subscription' | 'apiKey'; 'anthropicApiKey': string; 'cliPaths'?: { 'claude': string; 'codex': string; 'gemini': string; }; 'cloudProvider'?: 'anthropic' | 'openAi' | 'custom'; 'cloudBaseUrl'?: string; 'cloudApiKey'?: string; 'cloudModel'?: string; 'autoSummarize'?: boolean; }; };
  'validate_cloud_key': { 'config': { 'engine': 'local' | 'claude' | 'codex' | 'gemini' | 'cloud'; 'claudeAuthMode': 'subscription' | 'apiKey'; 'anthropicApiKey': string; 'cliPaths'?: { 'claude': string; 'codex': string; 'gemini': string; }; 'cloudProvider'?: 'anthropic' | 'openAi' | 'custom'; 'cloudBaseUrl'?: string; 'cloudApiKey'?: string; 'cloudModel'?: string; 'autoSummarize'?: boolean; }; };
  'get_stt_config': Record<string, never>;
  'save_stt_config': { 'config': { 'backend': 'local' | 'cloud'; 'cloud'?: { 'baseUrl': string; 'apiKey': string; 'model': string; }; }; };
  'validate_stt_key': { 'config': { 'backend': 'local' | 'cloud'; 'cloud'?: { 'baseUrl': string; 'apiKey': string; 'model': string; }; }; };
  'connect_info': Record<string, never>;
  'system_memory': Record<string, never>;
  'capture_status': Record<string, never>;
  'capture_start': { 'mode'?: 'display' | 'window' | 'camera' | 'audio' | null; 'displayId'?: number | null; 'windowId'?: number | null; 'region'?: { 'x': number; 'y': number; 'width': number; 'height': number; } | null; 'cameraId'?: string | null; 'mic'?: boolean | null; 'systemAudio'?: boolean | null; 'captureDevtools'?: boolean | null; };
  'capture_stop': Record<string, never>;
  'capture_cancel': Record<string, never>;
  'capture_pause': Record<string, never>;
  'capture_resume': Record<string, never>;
  'note_live': { 'text': string; 'source': string; };
  'preferred_mic_name': Record<string, never>;
  'activate_screen_recording': Record<string, never>;
  'aec_spike_record': { 'secs': number; };
  'activate_camera_access': Record<string, never>;
  'activate_microphone_access': Record<string, never>;
  'prompt_camera_access': Record<string, never>;
  'prompt_microphone_access': Record<string, never>;
  'get_devtools_log': { 'mediaId': string; 'filter'?: { 'kind'?: string | null; 'level'?: string | null; 'statusMin'?: number | null; 'statusMax'?: number | null; 'host'?: string | null; 'contentType'?: string | null; 'offsetMinMs'?: number | null; 'offsetMaxMs'?: number | null; 'limit'?: number | null; } | null; };
  'devtools_present_media_ids': Record<string, never>;
  'devtools_extension_present': Record<string, never>;
  'devtools_extension_connected': Record<string, never>;
  'export_devtools_log': { 'mediaId': string; };
  'list_displays': { 'withThumbnails'?: boolean | null; };
  'list_windows': Record<string, never>;
  'get_app_icon': { 'bundleId': string; };
  'app_identity_for_path': { 'path': string; };
  'list_cameras': Record<string, never>;
  'show_region_selector': { 'displayId'?: number | null; };
  'show_companion': { 'anchor'?: { 'x': number; 'y': number; 'width': number; 'height': number; } | null; };
  'show_camera_bubble': { 'displayId'?: number | null; 'rectangular'?: boolean | null; };
  'hide_camera_bubble': Record<string, never>;
  'clamp_camera_bubble': Record<string, never>;
  'corner_camera_bubble': Record<string, never>;
  'show_record_frame': { 'mode': string; 'displayId'?: number | null; 'windowId'?: number | null; };
  'hide_record_frame': Record<string, never>;
  'show_countdown': { 'displayId'?: number | null; 'windowId'?: number | null; };
  'hide_countdown': Record<string, never>;
  'show_record_controls': { 'displayId'?: number | null; };
  'hide_record_controls': Record<string, never>;
  'show_main_window': Record<string, never>;
  'quit_app': { 'confirmed'?: boolean | null; };
  'clamp_control_pair': Record<string, never>;
  'set_controls_expanded': { 'expanded': boolean; };
  'show_record_confirm': { 'action': string; };
  'hide_record_confirm': Record<string, never>;
  'set_meeting_banner_expanded': { 'expanded': boolean; };
  'meeting_banner_hide': Record<string, never>;
  'toggle_notepad': Record<string, never>;
  'open_library': Record<string, never>;
  'transcribe_media': { 'mediaId': string; 'language'?: string | null; 'model'?: string | null; };
  'transcription_cancel': { 'mediaId': string; };
  'get_transcript': { 'mediaId': string; };
  'has_transcript': { 'mediaId': string; };
  'transcription_in_flight': { 'mediaId': string; };
  'had_prior_diarization': { 'mediaId': string; };
  'whisper_model_status': Record<string, never>;
  'whisper_models_status': Record<string, never>;
  'whisper_model_download': { 'model'?: string | null; };
  'whisper_model_cancel': Record<string, never>;
  'whisper_model_select': { 'model': string; };
  'whisper_model_remove': { 'model': string; };
  'whisper_add_custom_model': { 'label': string; 'path': string; };
  'whisper_add_custom_model_url': { 'label': string; 'url': string; };
  'whisper_default_language': Record<string, never>;
  'whisper_set_default_language': { 'language': string; };
  'whisper_lang_models': Record<string, never>;
  'whisper_set_lang_models': { 'models': Record<string, string>; };
  'whisper_dictionary': Record<string, never>;
  'whisper_set_dictionary': { 'words': Array<string>; };
  'ai_model_status': Record<string, never>;
  'ai_models_status': Record<string, never>;
  'ai_model_select': { 'model': string; };
  'download_ai_model': { 'model'?: string | null; };
  'ai_model_cancel': Record<string, never>;
  'remove_ai_model': { 'model'?: string | null; };
  'ai_add_custom_model': { 'label': string; 'path': string; };
  'ai_add_custom_model_url': { 'label': string; 'url': string; };
  'generate_enrichment': { 'mediaId': string; 'only'?: string | null; };
  'update_annotation': { 'id': string; 'contentJson': string; };
  'list_annotations': { 'mediaId': string; 'kind'?: string | null; };
  'pipeline_status': { 'mediaId': string; };
  'run_diarization': { 'mediaId': string; 'numSpeakers'?: number | null; };
  'rename_speaker': { 'mediaId': string; 'speaker': number; 'name': string; };
  'save_voice_profile': { 'mediaId': string; 'speaker': number; 'name': string; };
  'list_voice_profiles': Record<string, never>;
  'delete_voice_profile': { 'name': string; };
  'rename_voice_profile': { 'from': string; 'into': string; };
  'set_voice_color': { 'name': string; 'color'?: string | null; };
  'merge_voice_profiles': { 'from': string; 'into': string; };
  'count_transcripts_naming_speaker': { 'name': string; };
  'rename_speaker_name_everywhere': { 'from': string; 'into': string; };
  'diarize_model_status': Record<string, never>;
  'diarize_model_download': Record<string, never>;
  'diarize_model_remove': Record<string, never>;
  'get_edits': { 'mediaId': string; };
  'save_edits': { 'mediaId': string; 'edits': { 'v': number; 'cuts': Array<number>; 'deleted': Array<string>; 'removedLines': Array<number>; 'trim': { 'l': number; 'r': number; }; 'clips': Array<{ 'id': string; 'title': string; 'durationMs': number; 'edits'?: { 'cuts'?: Array<number>; 'deleted'?: Array<string>; 'removedLines'?: Array<number>; 'trim'?: { 'l': number; 'r': number; }; }; }>; }; };
  'edit_sections': { 'mediaId': string; 'edits': { 'cuts'?: Array<number>; 'deleted'?: Array<string>; 'removedLines'?: Array<number>; 'trim'?: { 'l': number; 'r': number; }; }; };
  'save_note': { 'mediaId': string; 'text': string; };
  'save_summary': { 'mediaId': string; 'text': string; };
  'update_note': { 'id': string; 'text': string; };
  'list_notes': { 'mediaId': string; };
  'delete_note': { 'id': string; };
  'get_notes': { 'mediaId': string; };
  'update_recording_note': { 'id': string; 'text': string; };
  'delete_recording_note': { 'id': string; };
  'note_counts': Record<string, never>;
  'detect_scenes': { 'mediaId': string; };
  'list_tags': Record<string, never>;
  'create_tag': { 'name': string; 'color': string; };
  'update_tag': { 'id': string; 'name': string; 'color': string; };
  'delete_tag': { 'id': string; };
  'add_tag_to_media': { 'mediaIds': Array<string>; 'tagId': string; };
  'remove_tag_from_media': { 'mediaId': string; 'tagId': string; };
  'media_has_audio': { 'mediaId': string; };
  'prepare_editor_assets': { 'mediaId': string; };
  'detect_silences': { 'mediaId': string; 'noiseDb'?: number | null; 'minMs'?: number | null; };
  'render_edits': { 'mediaId': string; };
  'stitch_media': { 'clips': Array<{ 'mediaId': string; 'inMs'?: number | null; 'outMs'?: number | null; }>; };
  'render_timeline': { 'mediaId': string; };
  'cancel_render': { 'mediaId'?: string | null; };
  'onboarding_state': Record<string, never>;
  'connect_cloudflare': Record<string, never>;
  'start_provisioning': { 'accountId': string; };
  'skip_onboarding': Record<string, never>;
  'open_external': { 'url': string; };
  'set_onboarding_checkpoint': { 'checkpoint': unknown; };
  'clear_onboarding_checkpoint': Record<string, never>;
  'b2_start_provisioning': { 'keyId': string; 'applicationKey': string; };
  'detect_tools': Record<string, never>;
  'list_tools': Record<string, never>;
  'connect_tool': { 'tool': string; };
  'play_media': { 'id': string; 'atMs'?: number | null; };
  'restore_media': { 'id': string; };
  'save_settings': { 'settings': { 'r2Endpoint': string; 'r2Bucket': string; 'r2AccessKeyId': string; 'r2SecretAccessKey': string; 'r2PublicBaseUrl': string; 'workerUrl': string; 'workerToken': string; 'sharerName': string; }; };
  'set_capture_prefs': { 'mic': boolean; 'systemAudio': boolean; };
  'get_media': { 'id': string; };
  'list_media_page': { 'limit': number; 'beforeCreatedAt'?: string | null; 'beforeId'?: string | null; };
  'media_count': Record<string, never>;
  'import_media': { 'paths': Array<string>; };
  'delete_media_forever': { 'id': string; };
  'list_url_imports': Record<string, never>;
  'upgrade_url_to_full': { 'mediaId': string; };
  'plugin:dialog|open': { 'title'?: string | null; 'multiple'?: boolean | null; 'directory'?: boolean | null; 'defaultPath'?: string | null; };
  'plugin:window|set_size': { 'width': number; 'height': number; };
  'plugin:window|follow_pointer': { 'grabX': number; 'grabY': number; };
  'plugin:window|painted': { 'generation': number; };
}

// Records several replies share, as the back end writes them.
export type MediaItem = { id: string; sha256: string; relPath: string; kind: string; mime: string; sizeBytes: number; durationMs: number | null; width: number | null; height: number | null; title: string | null; source: string; thumbPath: string | null; sharerName: string | null; sharedFromUrl: string | null; remotePlayback: boolean; mediaMissing: boolean; speakerNamesJson: string | null; tagIds: Array<string>; createdAt: string; updatedAt: string; deletedAt?: string; };
export type Annotation = { id: string; mediaId: string; kind: string; contentJson: string; model: string | null; createdAt: string; updatedAt: string; };
export type Tag = { id: string; name: string; color: string; videoCount: number; createdAt: string; updatedAt: string; };
export type RecordingNote = { id: string; mediaId: string; offsetMs: number; text: string; source: string; createdAt: string; updatedAt: string; };
export type Transcript = { id: string; mediaId: string; lang: string | null; text: string; segmentsJson: string | null; model: string | null; createdAt: string; updatedAt: string; speakerNamesJson: string | null; langConfidence: number | null; langFlagged: boolean | null; emptyReason?: string; };
export type ShareInfo = { id: string; state: string; url: string | null; pageUrl: string | null; expiresAt: string | null; takedownError?: string; };
export type EditSet = { v: number; cuts: Array<number | null>; deleted: Array<string>; removedLines: Array<number>; trim: { l: number | null; r: number | null; }; clips: Array<{ id: string; title: string; durationMs: number | null; edits: { cuts: Array<number | null>; deleted: Array<string>; removedLines: Array<number>; trim: { l: number | null; r: number | null; }; }; }>; };
export type WhisperModelRow = { id: string; label: string; size: number; englishOnly: boolean; lang: string | null; downloaded: boolean; downloading: boolean; active: boolean; custom: boolean; damaged?: boolean; };
export type AiModelRow = { id: string; label: string; sizeTotal: number; license: string; downloaded: boolean; downloading: boolean; resident: boolean; active: boolean; custom: boolean; };
export type Exclusion = { bundleId: string; app: string; title: string | null; enabled: boolean; };
export type CaptureTarget = { mode: 'display'; displayId: number | null; region: { x: number; y: number; width: number; height: number; } | null; } | { mode: 'window'; windowId: number; } | { mode: 'camera'; cameraId: string | null; } | { mode: 'audio'; };
export type StepState = 'done' | 'pending';
export type ToolState = 'missing' | 'installed' | 'connected';

// What each command answers (null: nothing).
export interface CommandReplies {
  'store_info': { db_path: string; media_root: string; device_id: string; media_count: number; sidecar_url: string; };
  'library_folder_notice': { missing: string | null; folder: string; };
  'database_notice': { damaged: string | null; copy: string | null; repaired: { items: number | null; unreadableParts: number | null; copy: string | null; } | null; };
  'repair_database': { items: number; unreadableParts: number; };
  'list_media': Array<MediaItem>;
  'rename_media': MediaItem;
  'trash_media': null;
  'list_trashed': Array<MediaItem>;
  'trash_count': number;
  'empty_trash': { deleted: number; failed: Array<{ id: string; error: string; }>; };
  'search_media': Array<{ item: MediaItem; score: number; snippet: string | null; snippetMarked: string | null; startMs: number | null; endMs: number | null; source: string; }>;
  'reveal_media': null;
  'reveal_extension_folder': null;
  'export_media': string;
  'permissions_status': { screen: boolean; mic: boolean; camera: boolean; };
  'relaunch_app': null;
  'share_media': ShareInfo;
  'revoke_share': ShareInfo;
  'list_shares': Array<ShareInfo>;
  'add_shared_link': MediaItem;
  'probe_url': { meta: { title: string; durationMs: number | null; thumbnailUrl: string | null; chapters: Array<{ startMs: number; title: string; }>; captionLangs: Array<string>; webpageUrl: string; uploader: string | null; }; captionsAvailable: boolean; };
  'import_from_url': MediaItem;
  'cancel_url_import': null;
  'fetch_shared_bytes': MediaItem;
  'offload_media': MediaItem;
  'check_shared_alive': boolean;
  'get_settings': { r2Endpoint: string; r2Bucket: string; r2AccessKeyId: string; r2SecretAccessKey: string; r2PublicBaseUrl: string; workerUrl: string; workerToken: string; sharerName: string; };
  'get_capture_quality': number;
  'set_capture_quality': number;
  'get_capture_exclusions': Array<Exclusion>;
  'set_capture_exclusions': Array<Exclusion>;
  'restore_default_exclusions': Array<Exclusion>;
  'get_meeting_detect': boolean;
  'set_meeting_detect': null;
  'get_aec_mic': boolean;
  'set_aec_mic': null;
  'meeting_record_now': null;
  'set_meeting_suppress': null;
  'set_media_root': null;
  'detect_engines': Array<{ kind: string; installed: boolean; version: string | null; path: string | null; }>;
  'get_engine_config': { engine: 'local' | 'claude' | 'codex' | 'gemini' | 'cloud'; claudeAuthMode: 'subscription' | 'apiKey'; anthropicApiKey: string; cliPaths: { claude: string; codex: string; gemini: string; }; cloudProvider: 'anthropic' | 'openAi' | 'custom'; cloudBaseUrl: string; cloudApiKey: string; cloudModel: string; autoSummarize: boolean; };
  'save_engine_config': null;
  'validate_cloud_key': null;
  'get_stt_config': { backend: 'local' | 'cloud'; cloud: { baseUrl: string; apiKey: string; model: string; }; };
  'save_stt_config': null;
  'validate_stt_key': null;
  'connect_info': { mcpBinPath: string; mcpBinAvailable: boolean; dbPath: string; mediaRoot: string; httpPort: number; hearthsidePort: number; hearthsideBuilt: boolean; };
  'system_memory': { totalBytes: number; };
  'capture_status': { supported: boolean; reason: string | null; permitted: boolean; cameraPermitted: boolean; micPermitted: boolean; windowsRecordable: boolean; recording: boolean; paused: boolean; starting: boolean; canPause: boolean; elapsedMs: number | null; target: CaptureTarget | null; captureDevtools: boolean; };
  'capture_start': null;
  'capture_stop': null;
  'capture_cancel': null;
  'capture_pause': null;
  'capture_resume': null;
  'note_live': null;
  'preferred_mic_name': string | null;
  'activate_screen_recording': boolean;
  'aec_spike_record': { plain_path: string; vp_path: string; preferred_mic: string; effective_default_input: string; device_pinned: false; plain_format: string; vp_format_before_enable: string; vp_format_after_enable: string; secs: number; container: 'caf'; };
  'activate_camera_access': boolean;
  'activate_microphone_access': boolean;
  'prompt_camera_access': null;
  'prompt_microphone_access': null;
  'get_devtools_log': { entries: Array<unknown>; truncations: Array<unknown>; counts: unknown; windowTitle: string | null; browserBundleId: string | null; } | null;
  'devtools_present_media_ids': Array<string>;
  'devtools_extension_present': boolean;
  'devtools_extension_connected': boolean;
  'export_devtools_log': string;
  'list_displays': Array<{ displayId: number; width: number; height: number; x: number; y: number; primary: boolean; thumbnail: string | null; }>;
  'list_windows': Array<{ windowId: number; title: string; appName: string; bundleId: string | null; ownerPid: number | null; width: number; height: number; }>;
  'get_app_icon': string | null;
  'app_identity_for_path': { bundleId: string; app: string; } | null;
  'list_cameras': Array<{ cameraId: string; name: string; builtIn: boolean; continuity: false; }>;
  'show_region_selector': null;
  'show_companion': null;
  'show_camera_bubble': null;
  'hide_camera_bubble': null;
  'clamp_camera_bubble': null;
  'corner_camera_bubble': null;
  'show_record_frame': null;
  'hide_record_frame': null;
  'show_countdown': null;
  'hide_countdown': null;
  'show_record_controls': null;
  'hide_record_controls': null;
  'show_main_window': null;
  'quit_app': { quitting: boolean; };
  'clamp_control_pair': null;
  'set_controls_expanded': null;
  'show_record_confirm': null;
  'hide_record_confirm': null;
  'set_meeting_banner_expanded': null;
  'meeting_banner_hide': null;
  'toggle_notepad': null;
  'open_library': null;
  'transcribe_media': { mediaId: string; state: 'queued'; attempt: number; alreadyRunning: false; unguarded?: true; } | { mediaId: string; state: string; attempt: number; startedAt: string | null; alreadyRunning: true; };
  'transcription_cancel': null;
  'get_transcript': Transcript | null;
  'has_transcript': boolean;
  'transcription_in_flight': boolean;
  'had_prior_diarization': boolean;
  'whisper_model_status': { state: 'ready' | 'missing' | 'downloading'; path: string; downloadedMb: number; totalMb: number; };
  'whisper_models_status': Array<WhisperModelRow>;
  'whisper_model_download': null;
  'whisper_model_cancel': null;
  'whisper_model_select': null;
  'whisper_model_remove': null;
  'whisper_add_custom_model': WhisperModelRow;
  'whisper_add_custom_model_url': WhisperModelRow;
  'whisper_default_language': string;
  'whisper_set_default_language': null;
  'whisper_lang_models': Record<string, string>;
  'whisper_set_lang_models': null;
  'whisper_dictionary': Array<string>;
  'whisper_set_dictionary': Array<string>;
  'ai_model_status': { downloaded: boolean; resident: boolean; downloading: boolean; sizeBytes: number; downloadedMb: number; };
  'ai_models_status': Array<AiModelRow>;
  'ai_model_select': null;
  'download_ai_model': null;
  'ai_model_cancel': null;
  'remove_ai_model': null;
  'ai_add_custom_model': AiModelRow;
  'ai_add_custom_model_url': AiModelRow;
  'generate_enrichment': null;
  'update_annotation': Annotation;
  'list_annotations': Array<Annotation>;
  'pipeline_status': { transcribed: StepState; speakers: StepState; summary: StepState; chapters: StepState; tasks: StepState; };
  'run_diarization': null;
  'rename_speaker': Transcript | null;
  'save_voice_profile': null;
  'list_voice_profiles': Array<{ name: string; exemplarCount: number; updatedAt: string; color: string | null; }>;
  'delete_voice_profile': null;
  'rename_voice_profile': null;
  'set_voice_color': null;
  'merge_voice_profiles': null;
  'count_transcripts_naming_speaker': number;
  'rename_speaker_name_everywhere': number;
  'diarize_model_status': { state: 'missing' | 'ready' | 'downloading'; downloadedMb: number; totalMb: number; };
  'diarize_model_download': null;
  'diarize_model_remove': null;
  'get_edits': EditSet | null;
  'save_edits': EditSet;
  'edit_sections': { durationMs: number; keptMs: number; sections: Array<{ start: number; end: number; startMs: number; endMs: number; key: string; deleted: boolean; deletedBy: Array<string>; }>; kept: Array<{ startMs: number; endMs: number; }>; };
  'save_note': Annotation;
  'save_summary': Annotation;
  'update_note': Annotation;
  'list_notes': Array<Annotation>;
  'delete_note': null;
  'get_notes': Array<RecordingNote>;
  'update_recording_note': RecordingNote;
  'delete_recording_note': null;
  'note_counts': Array<[string, number]>;
  'detect_scenes': { mediaId: string; marks: Array<{ tMs: number; frameRelPath: string; reason: string; }>; alreadyRunning: boolean; detected?: false; };
  'list_tags': Array<Tag>;
  'create_tag': Tag;
  'update_tag': Tag;
  'delete_tag': null;
  'add_tag_to_media': null;
  'remove_tag_from_media': null;
  'media_has_audio': boolean;
  'prepare_editor_assets': { waveform: string | null; filmstrip: { count: number; intervalMs: number; } | null; };
  'detect_silences': Array<{ startMs: number; endMs: number; }>;
  'render_edits': MediaItem;
  'stitch_media': MediaItem;
  'render_timeline': MediaItem;
  'cancel_render': boolean;
  'onboarding_state': { needsOnboarding: boolean; checkpoint: unknown; };
  'connect_cloudflare': Array<{ id: string; name: string; }>;
  'start_provisioning': { publicBaseUrl: string; mcpUrl: string; };
  'skip_onboarding': null;
  'open_external': null;
  'set_onboarding_checkpoint': null;
  'clear_onboarding_checkpoint': null;
  'b2_start_provisioning': { publicBaseUrl: string; bucket: string; };
  'detect_tools': { claudeCode: ToolState; cursor: ToolState; claudeDesktop: ToolState; };
  'list_tools': Array<{ id: string; name: string; state: ToolState; auto: boolean; }>;
  'connect_tool': string;
  'play_media': null;
  'restore_media': null;
  'save_settings': null;
  'set_capture_prefs': null;
  'get_media': MediaItem | null;
  'list_media_page': Array<MediaItem>;
  'media_count': number;
  'import_media': Array<MediaItem>;
  'delete_media_forever': null;
  'list_url_imports': Array<{ id: string; url: string; mode: string; title: string | null; state: string; error: string | null; mediaId: string | null; createdAt: string; startedAt: string | null; finishedAt: string | null; }>;
  'upgrade_url_to_full': MediaItem;
  'plugin:dialog|open': Array<string> | null;
  'plugin:window|set_size': null;
  'plugin:window|follow_pointer': null;
  'plugin:window|painted': null;
}

// Every event's payload, as its sender writes it.
export interface EventPayloads {
  'library:changed': { reason: string; };
  'library:damaged': { copy: string | null; message: string; };
  'open-clip': { atMs: number | null; mediaId: string; };
  'menu:open-settings': null;
  'app:confirm-quit': null;
  'capture:state': { paused: boolean; recording: boolean; starting: boolean; };
  'capture:preroll': { active: true; label: string; } | { active: false; cancelled: boolean; };
  'countdown:tick': { label: string; n: number; paused: boolean; };
  'capture:error': { error: string; };
  'capture:stalled': { message: string; };
  'capture:delayed': { message: string; state: string; };
  'capture:processing': { pct: number | null; stem: string; };
  'capture:recovered': { count: number; };
  'capture:duplicate': { mediaId: string; title: string; };
  'meeting-detected': { label: string; };
  'meeting:show': { label: string; };
  'popover:shown': null;
  'popover:hidden': null;
  'popover:set-mode': { displayId: number; mode: 'display'; } | { autostart: boolean; mode: string; };
  'controls:hover': { inside: boolean; };
  'bubble:shown': null;
  'bubble:shape': { rect: boolean; };
  'frame:mode': string;
  'transcribe:started': { mediaId: string; };
  'transcribe:progress': { mediaId: string; pct: number; };
  'transcribe:done': { emptyReason: string | null; mediaId: string; segments: number; };
  'transcribe:error': { error: string; mediaId: string; } | { cancelled: true; error: 'cancelled'; mediaId: string; };
  'whisper:model-progress': { downloadedMb: number; model: string; totalMb: number; };
  'whisper:model-ready': { model: string; };
  'whisper:model-cancelled': { model: string; };
  'whisper:model-error': { error: string; model: string; };
  'diarize:started': { mediaId: string; };
  'diarize:done': { mediaId: string; speakers: number; suggestions: Record<string, unknown>; };
  'diarize:error': { error: string; mediaId: string; };
  'diarize:model-progress': { downloadedMb: number; totalMb: number; };
  'diarize:model-ready': null;
  'diarize:model-error': { error: string; };
  'speakers:renamed': { changed: number; from: string; into: string; };
  'enrich:summary-started': { mediaId: string; };
  'enrich:tasks-started': { mediaId: string; };
  'enrich:summary-done': { count: number; mediaId: string; };
  'enrich:tasks-done': { count: number; mediaId: string; };
  'enrich:summary-error': { error: string; mediaId: string; };
  'enrich:tasks-error': { error: string; mediaId: string; };
  'enrich:engine-fallback': { configured: string; };
  'title:autogen': { mediaId: string; newTitle: string; oldTitle: string; };
  'ai:model-progress': { downloadedMb: number; model: string; totalMb: number; };
  'ai:model-ready': { model: string; };
  'ai:model-cancelled': { model: string; };
  'ai:model-error': { error: string; model: string; };
  'share:progress': { id: string; sent: number; total: number; };
  'share:synced': { id: string; };
  'share:failed': { error: string; id: string; };
  'share:refreshing': { ids: Array<string>; };
  'share:refreshed': { count: number; };
  'share:refresh-failed': { error: string; };
  'share:resuming': { count: number; };
  'setup-progress': { status: 'running' | 'done' | 'error'; step: string; };
  'b2-setup-progress': { status: 'running' | 'done' | 'error'; step: string; };
  'editor:render-progress': { fraction: number | null; mediaId: string; };
  'editor:assets-progress': { done: number; kind: string; mediaId: string; total: number; };
  'countdown:ready': Record<string, never>;
  'countdown:action': { action: 'toggle' | 'skip' | 'cancel'; };
  'deep-link://new-url': Array<string>;
  'bubble:summoned': null;
  'bubble:dismissed': null;
  'bubble:live': null;
  'bubble:ready': null;
  'capture:region-selected': { displayId: number | null; region: { height: number; width: number; x: number; y: number; }; };
  'capture:region-cancelled': Record<string, never>;
  'popover:visible': boolean;
  'rec:intent': { intent: 'discard' | 'restart'; };
  'rec:start-request': null;
  'confirm:result': { action: string; confirmed: boolean; };
  'theme:changed': { theme: 'light' | 'dark' | 'system'; };
}

export type InvokeName = CommandName | ShellCommandName;
export type EventName = SentEventName | ListenedEventName | PageEventName;
// A command of the index whose body this build lacks takes nothing the page could send.
export type ArgsOf<C extends InvokeName> = C extends keyof CommandArgs ? CommandArgs[C] : Record<string, never>;
export type PayloadOf<E extends EventName> = EventPayloads[E];
export type ReplyOf<C extends InvokeName> = CommandReplies[C];
