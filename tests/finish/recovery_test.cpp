#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "core/store_fixture.hpp"
#include "finish/finish_fixtures.hpp"
#include "finish/finished_import.hpp"
#include "finish/recovery.hpp"
#include "finish/working_folder.hpp"
#include "support/log_capture.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace quorvane::finish;
using namespace std::chrono_literals;

// Sets the file's modification time `age` before now.
void set_age(const fs::path& path, std::chrono::seconds age) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// An MP4 whose index never got written: the bytes up to the end of its media data.
void make_partial_mp4(const fs::path& path, const fs::path& scratch) {
  make_segment(scratch, 1.0, true, false);
  std::ifstream in(scratch, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const auto moov = bytes.find("moov");
  ASSERT_NE(moov, std::string::npos);
  write_text(path, bytes.substr(0, moov - 4));
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool logged(LogCapture& log, const std::string& line) {
  const auto lines = log.lines();
  return std::find(lines.begin(), lines.end(), "[quorvane] " + line + "\n") != lines.end();
}

class RecoveryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto folder = captures_pending_dir();
    ASSERT_TRUE(folder) << folder.error();
    w_ = *folder;
  }

  std::vector<std::string> sources() {
    std::vector<std::string> out;
    auto rows = store().write().with([&](sqlite::Database& db) {
      return core::sql::first_value<std::string>(db, "SELECT group_concat(source || ':' || title, '|') FROM "
                                                     "(SELECT source, title FROM media_items ORDER BY source, title)");
    });
    if (rows && *rows) {
      std::string all = **rows;
      std::size_t start = 0;
      while (start <= all.size()) {
        const auto end = std::min(all.find('|', start), all.size());
        out.push_back(all.substr(start, end - start));
        start = end + 1;
      }
    }
    return out;
  }

  fs::path w_;
  TempDir scratch_;
};

TEST_F(RecoveryTest, EmptyOrMissingFolderDoesNothing) {
  LogCapture log;
  EXPECT_TRUE(recover_pending_captures(store(), w_, 0s).empty());
  EXPECT_TRUE(recover_pending_captures(store(), w_ / "nowhere", 0s).empty());
  EXPECT_TRUE(log.lines().empty());
}

// Every kind of leftover at once, as a crash over several recordings leaves them.
TEST_F(RecoveryTest, SeededFolderGivesItsItemsRenamesAndAgeOuts) {
  const auto old = kPendingRetention + 1s;
  const auto almost = 6 * 24h;
  // A complete (fragmented) movie with its notes and RecMeta.
  make_segment(w_ / "Recording 2025-03-07 14.05.09.mp4", 1.0, true);
  write_text(notes_sidecar_path(w_, "Recording 2025-03-07 14.05.09"),
             "{\"offsetMs\":10,\"text\":\"intro\",\"source\":\"app\"}\n");
  write_recmeta(w_, "Recording 2025-03-07 14.05.09", false, true);
  // A compressed leftover whose source is gone takes its name; one whose source is there goes.
  make_segment(scratch_ / "q.mp4", 1.0, true, false);
  fs::copy_file(scratch_ / "q.mp4", w_ / "Recording Q.qoz.mp4");
  fs::copy_file(scratch_ / "q.mp4", w_ / "Recording S.qoz.mp4");
  make_segment(w_ / "Recording S.mp4", 1.0, false);
  // A centring leftover without an index is deleted.
  write_text(w_ / "Recording C.centered.mp4", "no index here");
  // A thumbnail made during a compression the app did not outlive goes.
  write_text(w_ / "Recording 2025-03-07 14.05.09.thumb.jpg", "jpeg");
  // Partial MP4s without an index: unsalvageable, kept while young, deleted when old.
  make_partial_mp4(w_ / "Recording P young.mp4", scratch_ / "p.mp4");
  fs::copy_file(w_ / "Recording P young.mp4", w_ / "Recording P old.mp4");
  set_age(w_ / "Recording P old.mp4", old);
  // Zero-byte movies: 6 days stays, 7 days and a second goes.
  write_text(w_ / "Recording Z6.mp4", "");
  set_age(w_ / "Recording Z6.mp4", almost);
  write_text(w_ / "Recording Z7.mp4", "");
  set_age(w_ / "Recording Z7.mp4", old);
  // An audio-only QuickTime file (system audio and mic tracks) with notes, and a camera one.
  make_media({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=48000", "-f", "lavfi", "-i",
              "sine=frequency=600:sample_rate=48000", "-t", "1", "-map", "0:a", "-map", "1:a", "-c:a", "aac",
              (w_ / "Recording A.mov").string()});
  write_text(notes_sidecar_path(w_, "Recording A"), "{\"offsetMs\":5,\"text\":\"audio note\",\"source\":\"app\"}\n");
  make_media({"-f", "lavfi", "-i", "testsrc=size=176x144:rate=15", "-t", "1", "-pix_fmt", "yuv420p", "-c:v",
              "libx264", "-preset", "ultrafast", (w_ / "Recording K.mov").string()});
  // Old and young sidecars, takes and merged files of recordings that never made it.
  for (const auto* name : {"Recording X.notes.jsonl", "Recording X.devtools.jsonl", "Recording X.mic.caf"}) {
    write_text(w_ / name, "{}\n");
    set_age(w_ / name, old);
  }
  write_text(w_ / "Recording Y.notes.jsonl", "{}\n");
  write_text(w_ / "Recording Y.mic.caf", "take");
  fs::create_directories(w_ / "merged");
  write_text(w_ / "merged" / "Recording X.mp4", "old join");
  set_age(w_ / "merged" / "Recording X.mp4", old);
  write_text(w_ / "merged" / "Recording Y.mp4", "young join");

  LogCapture log;
  const auto items = recover_pending_captures(store(), w_, 0s);
  EXPECT_EQ(items.size(), 5u);
  EXPECT_EQ(sources(), (std::vector<std::string>{"audio-recovered:Recording A", "camera-recovered:Recording K",
                                                 "capture-recovered:Recording 2025-03-07 14.05.09",
                                                 "capture-recovered:Recording Q", "capture-recovered:Recording S"}));
  EXPECT_EQ(names_in(w_), (std::vector<std::string>{"Recording P young.mp4", "Recording Y.mic.caf",
                                                    "Recording Y.notes.jsonl", "Recording Z6.mp4", "merged"}));
  EXPECT_EQ(names_in(w_ / "merged"), std::vector<std::string>{"Recording Y.mp4"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM recording_notes"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM recording_notes n JOIN media_items m ON m.id = n.media_id "
                  "WHERE m.source = 'audio-recovered' AND n.text = 'audio note'"),
            1);
  EXPECT_TRUE(logged(log, "recovered orphaned recording: " + (w_ / "Recording 2025-03-07 14.05.09.mp4").string()));
  EXPECT_TRUE(logged(log, "unsalvageable partial kept (7 day retention): " + (w_ / "Recording P young.mp4").string()));
  EXPECT_TRUE(logged(log, "aged out unrecoverable pending file: " + (w_ / "Recording Z7.mp4").string()));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("Z6"), std::string::npos) << line;
}

TEST_F(RecoveryTest, LaterPassLeavesRecentFilesAlone) {
  make_segment(w_ / "Recording N.mp4", 1.0, true);
  set_age(w_ / "Recording N.mp4", 30s);
  write_text(w_ / "Recording Z.mp4", "");
  set_age(w_ / "Recording Z.mp4", 30s);
  // The thumbnail of a finish still under way.
  write_text(w_ / "Recording N.thumb.jpg", "jpeg");
  set_age(w_ / "Recording N.thumb.jpg", 30s);
  LogCapture log;
  EXPECT_TRUE(recover_pending_captures(store(), w_, 60s).empty());
  EXPECT_TRUE(fs::exists(w_ / "Recording N.mp4"));
  EXPECT_TRUE(fs::exists(w_ / "Recording Z.mp4"));
  EXPECT_TRUE(fs::exists(w_ / "Recording N.thumb.jpg"));
  EXPECT_TRUE(log.lines().empty());
  set_age(w_ / "Recording N.mp4", 61s);
  EXPECT_EQ(recover_pending_captures(store(), w_, 60s).size(), 1u);
}

TEST(RecordingTitle, StripsCompressedThenCentredSuffixes) {
  EXPECT_EQ(recording_title_from_path("/w/Recording 2025-03-07 14.05.09.qoz.mp4"), "Recording 2025-03-07 14.05.09");
  EXPECT_EQ(recording_title_from_path("/w/X.centered.qoz.mp4"), "X");
  EXPECT_EQ(recording_title_from_path("/w/X.qoz.centered.mp4"), "X.qoz");
  EXPECT_EQ(recording_title_from_path("/w/\xff\xfe.mp4"), std::nullopt);
}

TEST_F(RecoveryTest, FinishedImportCleansUpOrKeepsEverythingOnFailure) {
  const fs::path mov = w_ / "Recording 2025-03-07 14.05.09.mov";
  make_media({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=15", "-f", "lavfi", "-i",
              "aevalsrc=exprs='0.3*sin(2*PI*300*t)|0.01*sin(2*PI*500*t)':sample_rate=48000", "-t", "1", "-pix_fmt",
              "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", mov.string()});
  write_recmeta(w_, "Recording 2025-03-07 14.05.09", true, false);

  exec("CREATE TRIGGER refuse_items BEFORE INSERT ON media_items BEGIN SELECT RAISE(ABORT, 'disk trouble'); END;");
  auto failed = import_finished_recording(store(), mov, "capture");
  ASSERT_FALSE(failed);
  EXPECT_EQ(names_in(w_), (std::vector<std::string>{"Recording 2025-03-07 14.05.09.mov",
                                                    "Recording 2025-03-07 14.05.09.qoz.mp4",
                                                    "Recording 2025-03-07 14.05.09.recmeta.json"}));

  exec("DROP TRIGGER refuse_items;");
  auto item = import_finished_recording(store(), mov, "capture");
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->title, "Recording 2025-03-07 14.05.09");
  EXPECT_EQ(names_in(w_), std::vector<std::string>{});
  // The microphone was folded to mono on the way in.
  EXPECT_EQ(probe(media_root_ / item->rel_path).audio_channels, 1);
}

// Only a microphone recorded alone is folded to mono: a track that mixes the system's sound in,
// and a system-audio recording's two tracks, come back with the channels they were recorded with.
TEST_F(RecoveryTest, RecoveredSoundKeepsItsChannelsUnlessItIsTheMicrophoneAlone) {
  const struct {
    const char* name;
    bool mic, system_audio;
    int channels;
  } cases[] = {
      {"screen with microphone and system audio", true, true, 2},
      {"screen with system audio alone", false, true, 2},
      {"screen with the microphone alone", true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_segment(w_ / "Recording S.mp4", 1.0, true);
    write_recmeta(w_, "Recording S", c.mic, c.system_audio);
    const auto items = recover_pending_captures(store(), w_, 0s);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(probe(media_root_ / items[0].rel_path).audio_channels, c.channels);
  }

  const fs::path mov = w_ / "Recording T.mov";
  make_media({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=48000", "-f", "lavfi", "-i",
              "sine=frequency=500:sample_rate=48000", "-t", "1", "-map", "0:a", "-map", "1:a", "-c:a", "aac",
              "-ac:a:0", "2", "-ac:a:1", "1", mov.string()});
  write_recmeta(w_, "Recording T", true, true);
  const auto items = recover_pending_captures(store(), w_, 0s);
  ASSERT_EQ(items.size(), 1u);
  const Probed audio = probe(media_root_ / items[0].rel_path);
  EXPECT_EQ(audio.streams, (std::vector<std::string>{"audio", "audio"})) << "the system's sound and the microphone";
  EXPECT_EQ(audio.audio_channels, 2);
}

// A QuickTime recording (audio-only or camera) is removed only once its copy is in the library:
// a failed import keeps the file and its sidecars for the next pass, which then succeeds.
TEST_F(RecoveryTest, AQuickTimeRecordingStaysUntilItsCopyIsImported) {
  make_media({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=48000", "-t", "1", "-c:a", "aac",
              (w_ / "Recording A.mov").string()});
  write_recmeta(w_, "Recording A", true, false);
  write_text(notes_sidecar_path(w_, "Recording A"), "{\"offsetMs\":5,\"text\":\"audio note\",\"source\":\"app\"}\n");
  make_media({"-f", "lavfi", "-i", "testsrc=size=176x144:rate=15", "-t", "1", "-pix_fmt", "yuv420p", "-c:v",
              "libx264", "-preset", "ultrafast", (w_ / "Recording K.mov").string()});
  write_recmeta(w_, "Recording K", false, false);
  const auto before = names_in(w_);

  exec("CREATE TRIGGER refuse_items BEFORE INSERT ON media_items BEGIN SELECT RAISE(ABORT, 'disk trouble'); END;");
  EXPECT_TRUE(recover_pending_captures(store(), w_, 0s).empty());
  EXPECT_EQ(names_in(w_), before);

  exec("DROP TRIGGER refuse_items;");
  EXPECT_EQ(recover_pending_captures(store(), w_, 0s).size(), 2u);
  EXPECT_EQ(sources(), (std::vector<std::string>{"audio-recovered:Recording A", "camera-recovered:Recording K"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM recording_notes WHERE text = 'audio note'"), 1);
  EXPECT_EQ(names_in(w_), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvane::testing
