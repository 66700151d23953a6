/*
 * Records the microphone twice in a row, first plainly and then with echo cancellation, and
 * returns a JSON report for comparing the two files. aec_spike_record checks the duration, runs
 * spike_worker on a thread and joins it; spike_worker gets the private folder, finds out which
 * input is in use and calls take once per file. The takes follow each other, so a successful call
 * blocks for at least twice `secs`. A failed step ends the run with its own text, and nothing here
 * removes a plain take that was already recorded.
 */
#include "capture/aec_spike.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "capture/capture_source.hpp"
#include "capture/mic_choice.hpp"
#include "capture/mic_source.hpp"
#include "capture/mic_take.hpp"
#include "runtime/log.hpp"
#include "runtime/os_error.hpp"
#include "runtime/unique_fd.hpp"

namespace quorvane::capture {

namespace {

using logging::Area;
namespace fs = std::filesystem;

// A day: longer asks are refused like any duration that cannot be slept.
constexpr double kLongestTake = 86400;

// `before` is what the opened source reports; `after` is what take_output_format derives from it
// for the take's options.
struct TakeFormats {
  AudioFormat before;
  AudioFormat after;
};

struct SpikeReport {
  fs::path plain_path, vp_path;
  std::string preferred_mic, effective_default_input;
  TakeFormats plain, vp;
  // The length of one take, not of the whole run.
  double secs = 0;
};

// Opens a fresh source for each take and gives it up on return, so the two takes do not share one.
// `kind` serves as a label in logs and errors; `voiceproc` is what switches echo cancellation on.
Result<TakeFormats> take(const fs::path& path, std::string_view kind, bool voiceproc, double secs) {
  auto source = open_mic_source();
  if (!source) return fail(fmt::format("{}: engine start: {}", kind, source.error()));
  TakeFormats formats;
  formats.before = (*source)->format();
  logging::log(Area::App, "aec-spike: {}: input format before = {}", kind, describe_format(formats.before));
  const MicTakeOptions options{
      .echo_cancellation = voiceproc, .all_channels = true, .log_label = fmt::format("aec-spike: {}", kind)};
  formats.after = take_output_format(formats.before, options);
  if (voiceproc) {
    logging::log(Area::App, "aec-spike: {}: input format with echo cancellation on = {}", kind,
                 describe_format(formats.after));
  }
  auto recording = MicTake::create(path, formats.before, options);
  if (!recording) return fail(fmt::format("audio file open {}: {}", path.string(), recording.error()));
  // `source` is declared before `recording`, so on every way out the recording is destroyed first,
  // while the source it was started on still exists.
  if (auto started = (*recording)->start(**source); !started) {
    return fail(fmt::format("{}: engine start: {}", kind, started.error()));
  }
  logging::log(Area::App, "aec-spike: {}: recording {}s → {}", kind, secs, path.string());
  // The take runs between start and finish, so this sleep is what sets its length.
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  (*recording)->finish();
  return formats;
}

Result<SpikeReport> spike_worker(double secs) {
  auto folder = aec_spike_folder();
  if (!folder) return fail(folder.error());
  SpikeReport report;
  report.secs = secs;
  report.plain_path = *folder / "mic-plain.caf";
  report.vp_path = *folder / "mic-voiceproc.caf";

  // A synthetic capture asks for no real devices, so both stay empty and the warning below is
  // logged.
  const auto preferred = capture_is_synthetic() ? std::nullopt : preferred_mic_name();
  const auto default_input = capture_is_synthetic() ? std::nullopt : default_audio_input();
  report.preferred_mic = describe_device(preferred);
  report.effective_default_input = describe_device(default_input);
  logging::log(Area::App, "aec-spike: preferred mic (anti-Continuity) = {}", report.preferred_mic);
  logging::log(Area::App, "aec-spike: engine input = SYSTEM DEFAULT = {} (NOT pinned to a device)",
               report.effective_default_input);
  // The same rule as the microphone engine's: warn unless the default input is known and is
  // the preferred one.
  if (!default_input ||
      (!default_input->id.empty() && report.preferred_mic.find(default_input->id) == std::string::npos)) {
    // The warning does not stop the run. A known default input with an empty id does not get here,
    // as there is no id to compare.
    logging::log(Area::App,
                 "aec-spike: WARNING — the system default input is NOT the anti-Continuity preferred mic; set your "
                 "default input to the built-in mic before measuring, or the plain/voice-processed pair records "
                 "the wrong device.");
  }

  auto plain = take(report.plain_path, "plain", false, secs);
  if (!plain) return fail(plain.error());
  report.plain = *plain;
  auto vp = take(report.vp_path, "voiceproc", true, secs);
  if (!vp) return fail(vp.error());
  report.vp = *vp;
  return report;
}

}  // namespace

Result<fs::path> aec_spike_folder() {
  fs::path folder;
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value falls through to the temporary folder.
  if (runtime_dir && runtime_dir[0] == '/') {
    folder = fs::path(runtime_dir) / "quorvane-aec-spike";
  } else {
    // The error code can be dropped because a failed lookup returns an empty path, which the next
    // test replaces.
    std::error_code ignored;
    fs::path temp = fs::temp_directory_path(ignored);
    if (temp.empty()) temp = "/tmp";
    // The user id keeps the folders of different users apart, since the temporary folder is
    // commonly shared.
    folder = temp / fmt::format("quorvane-aec-spike-{}", ::getuid());
  }
  auto refused = [&](std::string why) { return fail(fmt::format("mkdir {}: {}", folder.string(), why)); };
  std::error_code made;
  fs::create_directories(folder.parent_path(), made);
  if (made) return refused(made.message());
  // mkdir is called directly so that the folder has mode 0700 from the moment it exists. EEXIST is
  // accepted because the checks below decide whether an existing folder will do.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return refused(os_error_text(errno));
  // Checked through a descriptor opened without following links, so a planted link or a
  // folder someone else made is refused, not used.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.open()) return refused(os_error_text(errno));
  struct stat info {};
  if (::fstat(dir.get(), &info) != 0) return refused(os_error_text(errno));
  if (info.st_uid != ::getuid()) return refused("the folder belongs to another user");
  // 077 covers the group and other bits: 0700 passes, while 0750 leaves 050 and is refused.
  if ((info.st_mode & 077) != 0) return refused("the folder is open to other users");
  return folder;
}

Result<nlohmann::ordered_json> aec_spike_record(double secs) {
  constexpr std::string_view panicked = "aec-spike worker thread panicked";
  // Checked before the folder is made or the thread started. 0 and 86400 are both accepted; NaN
  // and infinity are refused.
  if (!std::isfinite(secs) || secs < 0 || secs > kLongestTake) return fail(std::string(panicked));
  // Stays empty when the worker threw, which gives the fixed text below; an error that the worker
  // returned is passed on with its own text.
  std::optional<Result<SpikeReport>> outcome;
  // Exceptions have to be caught inside the lambda, because one that leaves a thread's function
  // ends the process.
  std::thread worker([&] {
    try {
      outcome = spike_worker(secs);
    } catch (const std::exception& error) {
      logging::log(Area::App, "aec-spike: worker failed: {}", error.what());
    } catch (...) {
    }
  });
  // The lambda writes to locals by reference, so the join must come before `outcome` is read or
  // goes out of scope.
  worker.join();
  if (!outcome) return fail(std::string(panicked));
  if (!*outcome) return fail((*outcome).error());
  const SpikeReport& report = **outcome;
  try {
    nlohmann::ordered_json reply;
    reply["plain_path"] = report.plain_path.string();
    reply["vp_path"] = report.vp_path.string();
    reply["preferred_mic"] = report.preferred_mic;
    reply["effective_default_input"] = report.effective_default_input;
    // Fixed, because take opens its source without naming a device.
    reply["device_pinned"] = false;
    reply["plain_format"] = describe_format(report.plain.after);
    reply["vp_format_before_enable"] = describe_format(report.vp.before);
    reply["vp_format_after_enable"] = describe_format(report.vp.after);
    reply["secs"] = report.secs;
    reply["container"] = "caf";
    (void)reply.dump();  // a name that is not UTF-8 fails here rather than on the way out
    return reply;
  } catch (const std::exception& error) {
    return fail(fmt::format("serialize spike report: {}", error.what()));
  }
}

}  // namespace quorvane::capture
