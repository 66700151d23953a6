#include "url_intake/ytdlp_runner.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/startup_upkeep.hpp"
#include "core/unicode_case.hpp"
#include "core/uuid.hpp"
#include "runtime/find_tool.hpp"
#include "runtime/log.hpp"
#include "runtime/os_error.hpp"
#include "runtime/quitting.hpp"
#include "runtime/subprocess.hpp"
#include "runtime/text.hpp"
#include "runtime/xdg_dirs.hpp"
#include "url_intake/intake_hosts.hpp"
#include "url_intake/intake_registry.hpp"

namespace quorvane::url_intake {

namespace fs = std::filesystem;

namespace {

// Only the end of standard error matters (the classification and the tail); a chatty run must
// not grow it without bound.
constexpr std::size_t kStderrKeep = 1u << 20;

std::vector<std::string_view> tool_folders(const IntakeSetup& setup) {
  if (setup.tool_folders.empty()) {
    auto defaults = default_tool_folders();
    return {defaults.begin(), defaults.end()};
  }
  return {setup.tool_folders.begin(), setup.tool_folders.end()};
}

std::string find_in_folders(std::string_view name, const IntakeSetup& setup) {
  auto folders = tool_folders(setup);
  return find_tool(name, folders);
}

OutputOptions keep_tail(std::string& into) {
  OutputOptions options;
  options.capture = false;
  options.on_data = [&into](std::string_view data) {
    into.append(data);
    if (into.size() > 2 * kStderrKeep) into.erase(0, into.size() - kStderrKeep);
  };
  return options;
}

SubprocessOptions downloader_options(const IntakeSetup& setup, const std::string& executable,
                                     std::vector<std::string> args) {
  SubprocessOptions options;
  options.program = executable;
  options.args = std::move(args);
  options.env = {{"PATH", ytdlp_path_env(setup)}};
  return options;
}

void log_failure(std::string_view link, std::string_view stderr_text) {
  logging::log(logging::Area::UrlIntake, "yt-dlp failed for {}: {}", link, ytdlp_stderr_tail(stderr_text));
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (auto phrase : phrases) {
    if (text.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

Result<fs::path> managed_tools_dir(const IntakeSetup& setup) {
  auto data = setup.app_data_dir ? setup.app_data_dir() : xdg::app_data_dir();
  if (!data) return fail("no app_data_dir: " + data.error());
  const fs::path tools = *data / "tools";
  std::error_code ec;
  fs::create_directories(tools, ec);
  if (ec) return fail("mkdir tools: " + os_error_text(ec.value()));
  return tools / "yt-dlp";
}

bool ytdlp_version(const std::string& executable) {
  SubprocessOptions options;
  options.program = executable;
  options.args = {"--version"};
  options.stdout_opts.capture = false;
  options.stderr_opts.capture = false;
  auto ran = run(std::move(options));
  return ran && ran->exit_code == 0;
}

Result<std::string> find_ytdlp(const IntakeSetup& setup) {
  std::string candidate;
  if (auto managed = managed_tools_dir(setup); managed && fs::is_regular_file(*managed)) {
    candidate = managed->string();
  } else {
    candidate = find_in_folders("yt-dlp", setup);
  }
  if (ytdlp_version(candidate)) return candidate;
  const std::string fallback = find_in_folders("yt-dlp", setup);
  if (fs::path(fallback) == fs::path(candidate) || !ytdlp_version(fallback)) return fail(std::string(kNotInstalled));
  return fallback;
}

std::string ytdlp_path_env(const IntakeSetup& setup) {
  std::string path;
  for (auto folder : tool_folders(setup)) {
    if (!path.empty()) path += ':';
    path += folder;
  }
  const char* inherited = std::getenv("PATH");
  if (inherited && *inherited && is_valid_utf8(inherited)) {
    path += ':';
    path += inherited;
  }
  return path;
}

std::vector<std::string> cookie_args(std::string_view link, const IntakeSetup& setup) {
  if (!setup.cookies_browser || setup.cookies_browser->empty()) return {};
  if (source_kind(link, setup) != "youtube") return {};
  return {"--cookies-from-browser", *setup.cookies_browser};
}

std::vector<std::string> probe_args(std::string_view link) {
  return {"--dump-json", "--no-download", "--write-subs", "--no-playlist", "--", std::string(link)};
}

std::vector<std::string> video_args(std::string_view output_template, std::string_view link) {
  return {"-f",   "bv*[height<=1080]+ba/b[height<=1080]/b", "--merge-output-format", "mp4", "--concurrent-fragments",
          "4",    "-o", std::string(output_template), "--no-playlist", "--", std::string(link)};
}

std::vector<std::string> audio_args(std::string_view output_template, std::string_view link) {
  return {"-x", "--audio-format", "m4a", "--concurrent-fragments", "4", "-o", std::string(output_template),
          "--no-playlist", "--", std::string(link)};
}

std::vector<std::string> caption_args(std::string_view language, std::string_view output_template,
                                      std::string_view link) {
  return {"--write-subs", "--write-auto-subs", "--sub-langs", std::string(language), "--sub-format", "vtt",
          "--convert-subs", "vtt", "--skip-download", "-o", std::string(output_template), "--no-playlist", "--",
          std::string(link)};
}

Result<ProbeInfo> ytdlp_probe(const IntakeSetup& setup, std::string_view link, std::stop_token stop,
                              std::chrono::milliseconds time_limit) {
  if (auto checked = check_intake_url(link, setup); !checked) return fail(checked.error());
  if (stop.stop_requested() || quitting()) return fail(std::string(kCancelSentinel));
  auto executable = find_ytdlp(setup);
  if (!executable) return fail(executable.error());

  std::vector<std::string> args = {std::string(kIgnoreConfig)};
  for (auto& arg : cookie_args(link, setup)) args.push_back(std::move(arg));
  for (auto& arg : probe_args(link)) args.push_back(std::move(arg));
  auto options = downloader_options(setup, *executable, std::move(args));
  options.stdout_opts.cap = kProbeOutputCap;
  // The caller's stop or the app's quit.
  std::stop_source stopped;
  std::stop_callback on_stop(stop, [&stopped] { stopped.request_stop(); });
  std::stop_callback on_quit(intake_job_registry().quit_token(), [&stopped] { stopped.request_stop(); });
  options.stop = stopped.get_token();
  options.kill_grace = std::chrono::milliseconds(0);
  options.time_limit = time_limit;
  std::string stderr_text;
  options.stderr_opts = keep_tail(stderr_text);
  auto child = spawn(std::move(options));
  if (!child) return fail("could not spawn yt-dlp: " + child.error());
  auto done = child->wait();
  if (!done) return fail("waiting on yt-dlp: " + done.error());
  stderr_text = utf8_lossy(stderr_text);
  if (done->cancelled) return fail(std::string(kCancelSentinel));
  if (done->timed_out) {
    log_failure(link, stderr_text);
    return fail(std::string(kProbeTimedOut));
  }

  if (done->stdout_truncated) return fail("reading yt-dlp output: more than " + std::to_string(kProbeOutputCap) + " bytes");
  if (!is_valid_utf8(done->stdout_text)) return fail("reading yt-dlp output: stream did not contain valid UTF-8");
  if (done->exit_code != 0) {
    log_failure(link, stderr_text);
    return fail(classify_ytdlp_error(link, stderr_text, setup));
  }
  return parse_probe_json(done->stdout_text);
}

Status run_ytdlp_download(const IntakeSetup& setup, const std::string& executable, std::string_view link,
                          const std::vector<std::string>& args, const std::string& job_id) {
  if (auto checked = check_intake_url(link, setup); !checked) return checked;
  std::vector<std::string> full = {std::string(kIgnoreConfig)};
  const std::string ffmpeg = find_in_folders("ffmpeg", setup);
  if (const fs::path folder = fs::path(ffmpeg).parent_path(); !folder.empty() && folder.is_absolute()) {
    full.insert(full.end(), {"--ffmpeg-location", utf8_lossy(folder.string())});
  }
  for (auto& arg : cookie_args(link, setup)) full.push_back(std::move(arg));
  full.insert(full.end(), args.begin(), args.end());

  auto& registry = intake_job_registry();
  // A quit cancels what has not started yet.
  if (registry.cancelled(job_id) || quitting()) return fail(std::string(kCancelSentinel));
  auto options = downloader_options(setup, executable, std::move(full));
  options.stdout_opts.capture = false;
  // A cancel or a quit kills at once (as the cancel command does) and stops reading the pipes
  // a moment later, so a child that keeps them open cannot hold the job.
  options.kill_grace = std::chrono::milliseconds(0);
  std::string stderr_text;
  options.stderr_opts = keep_tail(stderr_text);
  auto child = spawn(std::move(options));
  if (!child) return fail("could not spawn yt-dlp: " + child.error());
  registry.attach_child(job_id, &*child);
  auto done = child->wait();
  registry.detach_child(job_id);
  if (!done) return fail("waiting on yt-dlp: " + done.error());
  stderr_text = utf8_lossy(stderr_text);

  if (registry.cancelled(job_id)) return fail(std::string(kCancelSentinel));
  if (done->exit_code != 0) {
    log_failure(link, stderr_text);
    return fail(classify_ytdlp_error(link, stderr_text, setup));
  }
  return {};
}

Status download_video(const IntakeSetup& setup, const std::string& executable, std::string_view link,
                      const fs::path& output_template, const std::string& job_id) {
  return run_ytdlp_download(setup, executable, link, video_args(utf8_lossy(output_template.string()), link), job_id);
}

Status download_audio(const IntakeSetup& setup, const std::string& executable, std::string_view link,
                      const fs::path& output_template, const std::string& job_id) {
  return run_ytdlp_download(setup, executable, link, audio_args(utf8_lossy(output_template.string()), link), job_id);
}

std::string classify_ytdlp_error(std::string_view link, std::string_view stderr_text, const IntakeSetup& setup) {
  const std::string lowered = core::unicode_lower(stderr_text);
  const std::string site = site_name(link, setup);
  // The downloader never gets the browser's cookies (they would hand a downloaded program the
  // user's sign-in), so no advice asks the user to sign in anywhere: waiting, asking the owner
  // or importing a saved copy can help.
  // Most specific first: YouTube's geo refusal also says "video unavailable", its private one
  // also asks to sign in.
  if (contains_any(lowered, {"who has blocked it", "not made this video available in your country",
                             "not available in your country", "not available from your location", "geo restriction",
                             "geo-restricted"})) {
    return fmt::format("{} blocks this video in your region, so it can't be downloaded from here. If you have a copy "
                       "of the video, import the file instead.",
                       site);
  }
  if (contains_any(lowered, {"private video", "this video is private", "members-only", "members only",
                             "join this channel"})) {
    return fmt::format("This {} video is private or for members only, and quorvane downloads without signing in. "
                       "Ask its owner to share it publicly or to send you a copy, then import the file.",
                       site);
  }
  if (contains_any(lowered, {"video unavailable", "this video is unavailable", "removed by the uploader",
                             "has been removed", "http error 404"})) {
    return fmt::format("This {} video is unavailable: it may have been removed. Open the link in your browser to "
                       "check it.",
                       site);
  }
  if (contains_any(lowered, {"sign in to confirm", "sign in to view", "sign in if you", "only available for registered users",
                             "login required", "requires login", "log in to", "logged-in", "--cookies-from-browser or --cookies"})) {
    return fmt::format("{} wants a signed-in account before it hands over this video, and quorvane downloads without "
                       "signing in. Wait a few minutes and try again, or save the video from your browser and import "
                       "the file.",
                       site);
  }
  if (source_kind(link, setup) == "youtube" &&
      contains_any(lowered, {"po token", "sabr", "the page needs to be reloaded", "n challenge", "403", "forbidden",
                             "requested format is not available"})) {
    return "YouTube blocked this download. Wait a few minutes, then try again, or save the video yourself and import the file.";
  }
  if (lowered.find("cookie") != std::string::npos && contains_any(lowered, {"could not find", "could not copy", "unable to", "failed to decrypt"})) {
    // Only a yt-dlp that adds cookie options itself (a wrapper script) gets here: the app's
    // arguments are its whole configuration.
    return fmt::format("The yt-dlp that quorvane found tried to read a browser's cookies for this {} link and could "
                       "not. quorvane itself never hands it cookies: save the video from your browser and import the "
                       "file instead.",
                       site);
  }
  if (contains_any(lowered, {"unsupported url", "is not a valid url"})) {
    return fmt::format("yt-dlp doesn't recognise this {} link. Copy the link from the address bar of the video's page "
                       "and try again.",
                       site);
  }
  if (contains_any(lowered, {"temporary failure in name resolution", "name or service not known", "failed to resolve",
                             "network is unreachable", "no route to host", "connection refused", "connection reset",
                             "timed out", "getaddrinfo failed"})) {
    return fmt::format("quorvane couldn't reach {}. Check your internet connection, then try again.", site);
  }
  return ytdlp_stderr_tail(stderr_text);
}

std::string ytdlp_stderr_tail(std::string_view stderr_text) {
  std::string_view trimmed = core::trim_unicode_white_space(stderr_text);
  // The start of the last 500 characters: walk back over continuation bytes.
  std::size_t chars = 0;
  std::size_t start = trimmed.size();
  while (start > 0 && chars < 500) {
    --start;
    if ((static_cast<unsigned char>(trimmed[start]) & 0xC0) != 0x80) ++chars;
  }
  return std::string(trimmed.substr(start));
}

Result<IntakeTempDir> IntakeTempDir::create(const fs::path& base) {
  const fs::path folder = base / (std::string(core::kUrlIntakeDirPrefix) + core::new_uuid_v4());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("could not create URL-intake temp dir: " + os_error_text(ec.value()));
  return IntakeTempDir(folder);
}

IntakeTempDir::~IntakeTempDir() {
  if (!path_.empty()) remove_intake_temp_dir(path_);
}

void remove_intake_temp_dir(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

std::optional<fs::path> find_downloaded_file(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  std::uintmax_t best_size = 0;
  for (const auto& entry : entries) {
    std::error_code entry_ec;
    if (!fs::is_regular_file(entry.path(), entry_ec) || entry.path().extension() == ".part") continue;
    std::uintmax_t size = fs::file_size(entry.path(), entry_ec);
    if (entry_ec) size = 0;
    if (!best || size >= best_size) {
      best = entry.path();
      best_size = size;
    }
  }
  return best;
}

}  // namespace quorvane::url_intake
