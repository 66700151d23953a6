#pragma once
// Everything that touches the downloader yt-dlp: where it is found, its environment and exact
// command lines (the link always after "--", so a link can never be read as an option), the
// metadata probe, downloads that a cancel stops, how its failures become short messages, and
// the temporary folders downloads write into.
//
// Every run but `--version` starts with --ignore-config: the app's arguments are yt-dlp's whole
// configuration, so a user's own yt-dlp settings (a cookie browser, an output template, a
// format) can neither change what is downloaded nor make a refusal ask for a browser sign-in.
//
// Every run starts yt-dlp in a process group of its own, and a cancel kills the whole group, so
// the ffmpeg it starts to merge or extract does not outlive it. Its standard output is bounded
// (the probe's JSON) or discarded (downloads); only the last part of standard error is kept.
// All of it blocks; callers run it on the blocking pool.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "url_intake/intake_setup.hpp"
#include "url_intake/probe_info.hpp"

namespace quorvane::url_intake {

inline constexpr std::string_view kNotInstalled =
    "yt-dlp is not installed. Install it (e.g. sudo apt install yt-dlp) to add videos from a URL.";
inline constexpr std::string_view kIgnoreConfig = "--ignore-config";
inline constexpr std::string_view kNoVideoFile = "the download produced no video file.";
inline constexpr std::string_view kNoAudioFile = "the audio download produced no file.";
// The probe's JSON may not be larger than this.
inline constexpr std::size_t kProbeOutputCap = 64u << 20;

// "tools/yt-dlp" in the application data folder (the folder is created; the file need not exist).
Result<std::filesystem::path> managed_tools_dir(const IntakeSetup& setup);
// The executable ran `--version` and exited with status 0.
bool ytdlp_version(const std::string& executable);
// The managed copy when it answers, else the system's; kNotInstalled when neither does.
Result<std::string> find_ytdlp(const IntakeSetup& setup);

// The tool folders first, then this process's PATH when it is set, valid UTF-8 and not empty.
std::string ytdlp_path_env(const IntakeSetup& setup);
// "--cookies-from-browser" and the chosen browser for YouTube links when the user chose one.
std::vector<std::string> cookie_args(std::string_view link, const IntakeSetup& setup);

std::vector<std::string> probe_args(std::string_view link);
std::vector<std::string> video_args(std::string_view output_template, std::string_view link);
std::vector<std::string> audio_args(std::string_view output_template, std::string_view link);
std::vector<std::string> caption_args(std::string_view language, std::string_view output_template,
                                      std::string_view link);

// A probe that has not answered by then is stopped: a stalled site never holds an import.
inline constexpr std::chrono::seconds kProbeTimeLimit{90};
inline constexpr std::string_view kProbeTimedOut = "the link did not answer within 90 seconds.";

// Checks the link, finds the downloader and reads the link's metadata. A stop ends the probe at
// once with kCancelSentinel.
Result<ProbeInfo> ytdlp_probe(const IntakeSetup& setup, std::string_view link, std::stop_token stop = {},
                              std::chrono::milliseconds time_limit = kProbeTimeLimit);

// One download run for a registered job: the link checked, cancellation looked at before the
// start and after the end (kCancelSentinel), the child reachable by the job's cancel meanwhile.
Status run_ytdlp_download(const IntakeSetup& setup, const std::string& executable, std::string_view link,
                          const std::vector<std::string>& args, const std::string& job_id);
Status download_video(const IntakeSetup& setup, const std::string& executable, std::string_view link,
                      const std::filesystem::path& output_template, const std::string& job_id);
Status download_audio(const IntakeSetup& setup, const std::string& executable, std::string_view link,
                      const std::filesystem::path& output_template, const std::string& job_id);

// A short message for the user from the downloader's standard error: what went wrong, on which
// site (the link's), and what can help; an unknown failure is the end of standard error itself.
std::string classify_ytdlp_error(std::string_view link, std::string_view stderr_text, const IntakeSetup& setup);
// Trimmed, then its last 500 characters.
std::string ytdlp_stderr_tail(std::string_view stderr_text);

// A new ".quorvane-url-<uuid>" folder in `base`, removed with its contents when the object goes
// unless released.
class IntakeTempDir {
 public:
  static Result<IntakeTempDir> create(const std::filesystem::path& base);
  IntakeTempDir(IntakeTempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  IntakeTempDir& operator=(IntakeTempDir&&) = delete;
  ~IntakeTempDir();
  const std::filesystem::path& path() const { return path_; }
  // The folder stays; the caller removes it later.
  std::filesystem::path release() { return std::exchange(path_, {}); }

 private:
  explicit IntakeTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};
void remove_intake_temp_dir(const std::filesystem::path& folder);

// The largest regular file not named "*.part" (the later on equal sizes); none when none.
std::optional<std::filesystem::path> find_downloaded_file(const std::filesystem::path& folder);

}  // namespace quorvane::url_intake
