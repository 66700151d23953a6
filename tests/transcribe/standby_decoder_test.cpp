// The decode started ahead of the next transcription, through the real ffmpeg: what it gives and
// says is what a decode of the file itself gives and says, a cancel stops it, one that died
// while it waited is not used, and none outlives its holder.
#include "transcribe/standby_decoder.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "runtime/subprocess.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "transcribe/audio_decode.hpp"

namespace quorvane::transcribe {
namespace {

namespace fs = std::filesystem;

const fs::path kSpeech = fs::path(QUORVANE_FIXTURE_DIR) / "speech_16k.wav";

// The standby ffmpeg children of this process still running (a concat list on their input).
std::vector<pid_t> waiting_decoders() {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(entry.path() / "stat");
    const std::string stat{std::istreambuf_iterator<char>(stat_file), std::istreambuf_iterator<char>()};
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &parent) != 2) continue;
    if (parent != ::getpid() || state == 'Z') continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    const std::string args{std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>()};
    if (args.find(std::string("concat") + '\0') != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// A kill or a reap is seen a moment later.
std::vector<pid_t> waiting_decoders_settled(std::size_t expected) {
  auto found = waiting_decoders();
  for (int i = 0; i < 1000 && found.size() != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    found = waiting_decoders();
  }
  return found;
}

void make_media(const fs::path& file, std::vector<std::string> args) {
  SubprocessOptions options{.program = "ffmpeg"};
  options.args = {"-v", "error", "-y"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.args.push_back(file.string());
  auto done = run(options);
  ASSERT_TRUE(done && done->success()) << (done ? done->stderr_text : done.error());
}

// The log without ffmpeg's memory addresses, which differ from one run to the next.
std::vector<std::string> logged(testing::LogCapture& logs) {
  std::vector<std::string> lines;
  for (const auto& line : logs.lines()) lines.push_back(std::regex_replace(line, std::regex("0x[0-9a-f]+"), "0x"));
  return lines;
}

AudioDecodeOptions speech_options(StandbyDecoder* standby) {
  return {.filter = std::string(kSpeechPrefilter), .standby = standby};
}

TEST(StandbyDecoder, GivesTheSamplesAndWordsOfADecodeOfTheFileItself) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> make;  // ffmpeg's arguments making it; none: the content below
    std::string content;
    bool listed = true;  // its name fits on a line of the list
  };
  const std::vector<Case> cases = {
      {"speech.wav", {"-i", kSpeech.string()}, {}},
      // Quotes, a percent sign and a hash are themselves in the list; the index comes last.
      {"it's 50% done #2 'take'.m4a", {"-i", kSpeech.string(), "-c:a", "aac"}, {}},
      {"movie.mp4", {"-f", "lavfi", "-i", "testsrc=duration=3:size=64x64:rate=10", "-i", kSpeech.string(), "-c:a",
                     "aac", "-pix_fmt", "yuv420p", "-shortest"}, {}},
      {"picture only.mp4", {"-f", "lavfi", "-i", "testsrc=duration=2:size=64x64:rate=10", "-pix_fmt", "yuv420p"}, {}},
      // A line cannot hold this name: it is decoded as it always was.
      {"two\nlines.wav", {"-i", kSpeech.string()}, {}, false},
      {"empty.wav", {}, ""},
      {"corrupt.m4a", {}, "definitely not a movie"},
      {"missing.wav", {}, "-"},
  };
  StandbyDecoder standby;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / c.name;
    if (!c.make.empty()) {
      make_media(file, c.make);
    } else if (c.content != "-") {
      std::ofstream(file, std::ios::binary) << c.content;
    }
    testing::LogCapture direct_logs;
    auto direct = decode_audio_16k_mono(file, speech_options(nullptr));
    const auto direct_lines = logged(direct_logs);

    prepare_standby_decode(speech_options(&standby));
    standby.settle();
    ASSERT_EQ(waiting_decoders().size(), 1U);
    const auto handed_before = standby.handed_over();
    testing::LogCapture ahead_logs;
    auto ahead = decode_audio_16k_mono(file, speech_options(&standby));
    EXPECT_EQ(standby.handed_over(), handed_before + (c.listed ? 1 : 0));

    ASSERT_EQ(static_cast<bool>(ahead), static_cast<bool>(direct)) << (ahead ? direct.error() : ahead.error());
    if (direct) {
      EXPECT_TRUE(*ahead == *direct) << ahead->size() << " samples against " << direct->size();
    } else {
      EXPECT_EQ(ahead.error(), direct.error());
    }
    EXPECT_EQ(logged(ahead_logs), direct_lines);
  }
}

TEST(StandbyDecoder, StopsOnCancelIsNotUsedOnceDeadAndEndsWithItsHolder) {
  auto expected = decode_audio_16k_mono(kSpeech, speech_options(nullptr));
  ASSERT_TRUE(expected) << expected.error();
  {
    StandbyDecoder standby;
    prepare_standby_decode(speech_options(&standby));
    standby.settle();
    ASSERT_EQ(waiting_decoders().size(), 1U);

    // Cancelled before: the waiting one is kept for the next.
    std::stop_source before;
    before.request_stop();
    auto options = speech_options(&standby);
    options.cancel = before.get_token();
    auto refused = decode_audio_16k_mono(kSpeech, options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "cancelled");
    EXPECT_EQ(standby.handed_over(), 0U);

    // Another filter: decoded by an ffmpeg of its own, the waiting one left as it is.
    auto unfiltered = decode_audio_16k_mono(kSpeech, {.standby = &standby});
    ASSERT_TRUE(unfiltered) << unfiltered.error();
    EXPECT_EQ(standby.handed_over(), 0U);
    EXPECT_EQ(waiting_decoders().size(), 1U);

    // Cancelled once its samples come: stopped, and reaped.
    std::stop_source during;
    options.cancel = during.get_token();
    options.on_samples = [&](std::span<const float>) { during.request_stop(); };
    auto stopped = decode_audio_16k_mono(kSpeech, options);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "cancelled");
    EXPECT_EQ(standby.handed_over(), 1U);
    EXPECT_TRUE(waiting_decoders().empty());

    // Killed from outside while it waited: the file is decoded by an ffmpeg of its own.
    prepare_standby_decode(speech_options(&standby));
    standby.settle();
    const auto waiting = waiting_decoders();
    ASSERT_EQ(waiting.size(), 1U);
    ASSERT_EQ(::kill(waiting[0], SIGKILL), 0);
    ASSERT_TRUE(waiting_decoders_settled(0).empty());
    auto after_kill = decode_audio_16k_mono(kSpeech, speech_options(&standby));
    ASSERT_TRUE(after_kill) << after_kill.error();
    EXPECT_TRUE(*after_kill == *expected);
    EXPECT_EQ(standby.handed_over(), 1U);

    // Closed: the waiting one ends and none is started again.
    prepare_standby_decode(speech_options(&standby));
    standby.settle();
    ASSERT_EQ(waiting_decoders().size(), 1U);
    standby.close();
    EXPECT_TRUE(waiting_decoders_settled(0).empty());
    prepare_standby_decode(speech_options(&standby));
    standby.settle();
    EXPECT_TRUE(waiting_decoders().empty());
    auto after_close = decode_audio_16k_mono(kSpeech, speech_options(&standby));
    ASSERT_TRUE(after_close) << after_close.error();
    EXPECT_EQ(standby.handed_over(), 1U);
  }
  {
    StandbyDecoder standby;
    prepare_standby_decode(speech_options(&standby));
    standby.settle();
    ASSERT_EQ(waiting_decoders().size(), 1U);
  }
  EXPECT_TRUE(waiting_decoders_settled(0).empty()) << "the holder's end ends the waiting one";
}

}  // namespace
}  // namespace quorvane::transcribe
