#include "url_intake/intake_job.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "core/annotations.hpp"
#include "core/media_rows.hpp"
#include "core/tags.hpp"
#include "core/transcripts.hpp"
#include "core/url_intake_jobs.hpp"
#include "library/library_services.hpp"
#include "library/media_import.hpp"
#include "runtime/digest.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"
#include "shell/library_events.hpp"
#include "url_intake/captions.hpp"
#include "url_intake/intake_hosts.hpp"
#include "url_intake/intake_registry.hpp"
#include "url_intake/ytdlp_runner.hpp"

namespace quorvane::url_intake {

namespace fs = std::filesystem;
using logging::Area;

namespace {

// A caption track larger than this is not a caption track.
constexpr std::uintmax_t kCaptionFileCap = 32u << 20;
constexpr std::size_t kMinCaptionChars = 12;

std::string collapse_white_space(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !(text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    if (i == start) break;
    if (!out.empty()) out.push_back(' ');
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The caption file the downloader wrote for `lang`: the first entry named "*.<lang>.vtt".
std::optional<std::string> read_caption_file(const fs::path& folder, const std::string& lang) {
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return std::nullopt;
  const std::string suffix = "." + lang + ".vtt";
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!is_valid_utf8(name) || !name.ends_with(suffix)) continue;
    std::error_code size_ec;
    if (fs::file_size(entry.path(), size_ec) > kCaptionFileCap || size_ec) return std::nullopt;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return std::nullopt;
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

std::string segments_json(const std::vector<CaptionCue>& cues) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& cue : cues) {
    nlohmann::ordered_json segment;
    segment["startMs"] = cue.start_ms;
    segment["endMs"] = cue.end_ms;
    segment["text"] = cue.text;
    out.push_back(std::move(segment));
  }
  return out.dump();
}

// The caption step: the saved transcript's text, none when there are no usable captions, or a
// failure that ends the job.
Result<std::optional<std::string>> caption_step(const IntakeContext& context, std::string_view link,
                                                const ProbeInfo& probe, const core::MediaItem& item,
                                                const std::string& job_id) {
  auto lang = preferred_caption_lang(probe.caption_langs);
  if (!lang) return std::nullopt;
  auto executable = find_ytdlp(context.setup);
  if (!executable) return std::nullopt;
  auto folder = IntakeTempDir::create(context.store.media_root());
  if (!folder) return fail(folder.error());
  const std::string output = utf8_lossy((folder->path() / "subs.%(ext)s").string());
  if (auto fetched = run_ytdlp_download(context.setup, *executable, link, caption_args(*lang, output, link), job_id);
      !fetched) {
    logging::log(Area::UrlIntake, "caption fetch failed, falling back to whisper: {}", fetched.error());
    return std::nullopt;
  }
  auto vtt = read_caption_file(folder->path(), *lang);
  if (!vtt) return std::nullopt;
  auto cues = clean_caption_segments(parse_vtt(*vtt));
  std::string joined;
  for (const auto& cue : cues) {
    if (!joined.empty()) joined.push_back(' ');
    joined += cue.text;
  }
  std::string text = collapse_white_space(joined);
  if (char_count(text) < kMinCaptionChars) return std::nullopt;
  auto saved = core::save_transcript(context.store, core::NewTranscript{.media_id = item.id,
                                                                         .lang = *lang,
                                                                         .text = text,
                                                                         .segments_json = segments_json(cues),
                                                                         .model = caption_model_name(link, context.setup),
                                                                         .detection = std::nullopt});
  if (!saved) return fail(saved.error().text());
  emit_transcribe_done(context.app, item.id, cues.size(), nullptr);
  return text;
}

Result<core::MediaItem> full_item(const IntakeContext& context, std::string_view link, const ProbeInfo& probe,
                                  const std::string& job_id) {
  return with_downloaded_video(context, link, job_id, [&](const fs::path& file) -> Result<core::MediaItem> {
    auto imported = library::import_media_file(
        context.store, file, "url", library::ImportDetails{.title = probe.title, .shared_from_url = std::string(link)});
    if (!imported) return fail(imported.error().text());
    return std::move(*imported);
  });
}

Result<core::MediaItem> light_item(const IntakeContext& context, std::string_view link, const ProbeInfo& probe) {
  auto entered = core::enter_link_only_item(
      context.store, core::NewLinkOnlyItem{sha256_hex(link), std::string(link), probe.title, probe.duration_ms});
  if (!entered) return fail(entered.error().text());
  return std::move(*entered);
}

Result<IntakeOutcome> light_audio(const IntakeContext& context, std::string_view link, core::MediaItem item,
                                  const std::string& job_id) {
  auto executable = find_ytdlp(context.setup);
  if (!executable) return fail(executable.error());
  auto folder = IntakeTempDir::create(context.store.media_root());
  if (!folder) return fail(folder.error());
  if (auto downloaded = download_audio(context.setup, *executable, link, folder->path() / "audio.%(ext)s", job_id);
      !downloaded) {
    return fail(downloaded.error());
  }
  auto audio = find_downloaded_file(folder->path());
  if (!audio) return fail(std::string(kNoAudioFile));
  return NeedsWhisper{std::move(item), folder->release(), *audio};
}

void spawn_auto_transcription(const IntakeContext& context, const std::string& media_id) {
  auto service = context.app.state().get<library::TranscriptionService>();
  if (!service || !service->queue_transcription) return;
  context.runtime.spawn_blocking([service, media_id] { service->queue_transcription(media_id); });
}

}  // namespace

std::optional<Mode> parse_mode(std::string_view text) {
  if (text == "light") return Mode::Light;
  if (text == "full") return Mode::Full;
  return std::nullopt;
}

std::string_view mode_text(Mode mode) { return mode == Mode::Light ? "light" : "full"; }

const core::MediaItem& outcome_item(const IntakeOutcome& outcome) {
  return std::visit([](const auto& value) -> const core::MediaItem& { return value.item; }, outcome);
}

std::string chapters_annotation_json(std::vector<ProbeChapter> chapters, std::optional<std::int64_t> duration_ms) {
  if (duration_ms) {
    std::erase_if(chapters, [&](const ProbeChapter& chapter) { return chapter.start_ms >= *duration_ms; });
  }
  std::stable_sort(chapters.begin(), chapters.end(),
                   [](const ProbeChapter& a, const ProbeChapter& b) { return a.start_ms < b.start_ms; });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < chapters.size(); ++i) {
    nlohmann::ordered_json entry;
    entry["id"] = sha256_hex(std::to_string(i) + ":" + chapters[i].title).substr(0, 8);
    entry["startMs"] = chapters[i].start_ms;
    entry["title"] = chapters[i].title;
    out.push_back(std::move(entry));
  }
  return out.dump();
}

Result<core::MediaItem> with_downloaded_video(const IntakeContext& context, std::string_view link,
                                              const std::string& job_id,
                                              const std::function<Result<core::MediaItem>(const fs::path&)>& use) {
  auto folder = IntakeTempDir::create(context.store.media_root());
  if (!folder) return fail(folder.error());
  auto executable = find_ytdlp(context.setup);
  if (!executable) return fail(executable.error());
  if (auto downloaded = download_video(context.setup, *executable, link, folder->path() / "video.%(ext)s", job_id);
      !downloaded) {
    return fail(downloaded.error());
  }
  auto file = find_downloaded_file(folder->path());
  if (!file) return fail(std::string(kNoVideoFile));
  return use(*file);
}

Status tag_url_import(core::Store& store, const std::string& media_id, std::string_view name) {
  auto tag = core::live_tag_named_or_created(store, name);
  if (!tag) return fail(tag.error().text());
  if (auto linked = core::set_media_tag(store, {media_id}, tag->id); !linked) return fail(linked.error().text());
  return {};
}

std::string caption_model_name(std::string_view link, const IntakeSetup& setup) {
  auto kind = source_kind(link, setup);
  return kind ? *kind + "-captions" : "captions";
}

void emit_transcribe_done(shell::Shell& app, const std::string& media_id, std::size_t segments,
                          const nlohmann::json& empty_reason) {
  (void)app.emit_all("transcribe:done", {{"mediaId", media_id}, {"segments", segments}, {"emptyReason", empty_reason}});
}

Result<IntakeOutcome> run_url_intake_job(const IntakeContext& context, std::string_view link, Mode mode,
                                         const std::string& job_id) {
  auto probe = ytdlp_probe(context.setup, link, intake_job_registry().token(job_id));
  if (!probe) return fail(probe.error());
  if (intake_job_registry().cancelled(job_id)) return fail(std::string(kCancelSentinel));

  auto made = mode == Mode::Full ? full_item(context, link, *probe, job_id) : light_item(context, link, *probe);
  if (!made) return fail(made.error());
  core::MediaItem item = std::move(*made);

  if (auto kind = source_kind(link, context.setup)) {
    if (auto tagged = tag_url_import(context.store, item.id, *kind); !tagged) {
      logging::log(Area::UrlIntake, "source tag failed for {}: {}", item.id, tagged.error());
    }
  }
  if (probe->channel) {
    if (auto tagged = tag_url_import(context.store, item.id, *probe->channel); !tagged) {
      logging::log(Area::UrlIntake, "channel tag failed for {}: {}", item.id, tagged.error());
    }
  }
  if (!probe->chapters.empty()) {
    auto content = chapters_annotation_json(probe->chapters, probe->duration_ms);
    if (auto noted = core::insert_annotation(context.store, item.id, "chapters", content, "yt-dlp"); !noted) {
      return fail(noted.error().text());
    }
  }
  shell::emit_library_changed(context.app, "url-import");

  if (probe->has_captions) {
    auto captions = caption_step(context, link, *probe, item, job_id);
    if (!captions) return fail(captions.error());
    if (*captions) {
      if (auto steps = context.app.state().get<EnrichmentSteps>()) {
        if (steps->enrich_after_transcription) steps->enrich_after_transcription(item.id, **captions);
        if (steps->schedule_auto_enrichment) steps->schedule_auto_enrichment(item.id, true);
      }
      return IntakeDone{std::move(item)};
    }
  }
  if (mode == Mode::Light) return light_audio(context, link, std::move(item), job_id);
  if (core::needs_auto_transcription(context.store, item.kind, item.id)) spawn_auto_transcription(context, item.id);
  return IntakeDone{std::move(item)};
}

void finish_url_intake_job(core::Store& store, const std::string& job_id, const Result<core::MediaItem>& result) {
  if (result) {
    (void)core::set_url_intake_job_state(store, job_id, "succeeded", std::nullopt, result->id);
  } else if (result.error() == kCancelSentinel) {
    (void)core::set_url_intake_job_state(store, job_id, "cancelled");
  } else {
    (void)core::set_url_intake_job_state(store, job_id, "failed", result.error());
  }
}

Result<core::MediaItem> intake_error_text(Result<core::MediaItem> result) {
  if (!result && result.error() == kCancelSentinel) return fail("Import cancelled.");
  return result;
}

}  // namespace quorvane::url_intake
