#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <latch>
#include <random>
#include <set>
#include <thread>

#include "core/library_listing.hpp"
#include "core/media_lifecycle.hpp"
#include "core/staged_file.hpp"
#include "core/store_fixture.hpp"
#include "core/transcripts.hpp"
#include "library/library_services.hpp"
#include "library/media_import.hpp"
#include "library/media_tools.hpp"
#include "library/thumbnails.hpp"
#include "library/media_fixtures.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "shell/headless_shell.hpp"
#include "support/full_disk.hpp"
#include "support/small_filesystem.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> library_entries(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(root)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

bool has_temp_file(const fs::path& root) {
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path().filename().string().starts_with(".quorvane-import-")) return true;
  }
  return false;
}

std::string sha256sum(const fs::path& file) {
  SubprocessOptions options;
  options.program = "sha256sum";
  options.args = {file.string()};
  auto done = run(std::move(options));
  return done ? done->stdout_text.substr(0, 64) : "";
}

// Runs `body` in a child process and returns its wait status.
template <typename Body>
int in_child_process(Body&& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

class ImportTest : public StoreTest {
 protected:
  const MediaFixtures& media = MediaFixtures::get();

  core::MediaItem import(const fs::path& source, library::ImportDetails details = {}) {
    auto item = library::import_media_file(store(), source, "import", details);
    EXPECT_TRUE(item) << source << ": " << item.error().text();
    return item.value_or(core::MediaItem{});
  }
};

TEST(ProbeOutput, ParsesSizesAndDurations) {
  EXPECT_EQ(library::parse_frame_size("320x240\n").width, 320);
  EXPECT_EQ(library::parse_frame_size(" 320 x 240 ").height, 240);
  EXPECT_EQ(library::parse_frame_size("640").height, std::nullopt);
  EXPECT_EQ(library::parse_frame_size("Nx240").width, std::nullopt);
  EXPECT_EQ(library::parse_frame_size("Nx240").height, 240);
  struct Case {
    std::string output;
    std::optional<std::int64_t> ms;
  } cases[] = {{"2.000000\n", 2000}, {"1.0005", 1001}, {"0.0004", 0}, {"N/A\n", std::nullopt}, {"", std::nullopt},
               {"12.5s", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(library::parse_duration_ms(c.output), c.ms) << c.output;
}

TEST(MediaTools, FfmpegSucceedsOnlyWhenTheOutputExists) {
  TempDir dir;
  EXPECT_FALSE(library::run_ffmpeg(dir / "never.jpg", {"-version"}));  // exits 0, writes nothing
  EXPECT_FALSE(library::run_ffmpeg(dir / "bad.jpg", {"-f", "no-such-format", "-i", "x", (dir / "bad.jpg").string()}));
  EXPECT_TRUE(library::run_ffprobe({"-version"}).has_value());
  EXPECT_FALSE(library::run_ffprobe({"-no-such-option"}).has_value());
}

TEST_F(ImportTest, EachKindGetsItsRowNameProbeAndThumbnail) {
  struct Case {
    std::string file;
    std::string kind, mime, rel_path, title;
    bool sized;
    std::optional<std::int64_t> duration_ms;  // approximate: within 100 ms
    bool thumbnail;
  } cases[] = {
      {"clip.mp4", "video", "video/mp4", "clip.mp4", "clip", true, 2000, true},
      {"Clip.MOV", "video", "video/quicktime", "Clip.mov", "Clip", true, 1500, true},
      {"tone.wav", "audio", "audio/wav", "tone.wav", "tone", false, 1000, false},
      {"still.png", "image", "image/png", "still.png", "still", true, std::nullopt, true},
      {"short.mp4", "video", "video/mp4", "short.mp4", "short", true, 400, true},
      {"rawdata", "file", "application/octet-stream", "rawdata", "rawdata", false, std::nullopt, false},
      {"empty.mp4", "video", "video/mp4", "empty.mp4", "empty", false, std::nullopt, false},
      {"fake.mp4", "video", "video/mp4", "fake.mp4", "fake", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto item = import(media / c.file);
    EXPECT_EQ(item.id.size(), 12u);
    EXPECT_EQ(item.kind, c.kind);
    EXPECT_EQ(item.mime, c.mime);
    EXPECT_EQ(item.rel_path, c.rel_path);
    EXPECT_EQ(item.title, c.title);
    EXPECT_EQ(item.source, "import");
    EXPECT_EQ(item.sha256, sha256sum(media / c.file));
    EXPECT_EQ(item.size_bytes, static_cast<std::int64_t>(fs::file_size(media / c.file)));
    EXPECT_FALSE(item.media_missing);
    EXPECT_EQ(fs::file_size(media_root_ / item.rel_path), fs::file_size(media / c.file));
    EXPECT_EQ(item.width.has_value(), c.sized);
    if (c.sized) {
      EXPECT_EQ(item.width, 320);
      EXPECT_EQ(item.height, 240);
    }
    ASSERT_EQ(item.duration_ms.has_value(), c.duration_ms.has_value());
    if (c.duration_ms) {
      EXPECT_NEAR(static_cast<double>(*item.duration_ms), static_cast<double>(*c.duration_ms), 100);
    }
    ASSERT_EQ(item.thumb_path.has_value(), c.thumbnail);
    if (c.thumbnail) {
      EXPECT_EQ(*item.thumb_path, "thumbnails/" + item.sha256 + ".jpg");
      auto size = library::run_ffprobe({"-v", "quiet", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                                        "-of", "csv=s=x:p=0", (media_root_ / *item.thumb_path).string()});
      ASSERT_TRUE(size);
      EXPECT_EQ(library::parse_frame_size(*size).width, 640);
      EXPECT_EQ(library::parse_frame_size(*size).height, 480);
    }
    EXPECT_TRUE(fs::exists(media / c.file)) << "the source stays";
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items WHERE r2_state = 'local' AND device_id IS NOT NULL"), 8);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE op = 'upsert'"), 8);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_fts WHERE title = 'clip'"), 1);
  EXPECT_EQ(text("SELECT sha256 FROM media_items WHERE rel_path = 'empty.mp4'"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(has_temp_file(media_root_));
}

// A thumbnail made while the file was still being written is moved in as the content's own;
// a file that is already in the library leaves it where it is for its maker to remove.
TEST_F(ImportTest, AThumbnailMadeBeforehandIsMovedIn) {
  const fs::path made = home_.root() / "clip.thumb.jpg";
  ASSERT_TRUE(library::make_thumbnail_file(media / "clip.mp4", made, "video"));
  const auto bytes = fs::file_size(made);
  auto item = import(media / "clip.mp4", {.thumbnail = made});
  ASSERT_TRUE(item.thumb_path);
  EXPECT_EQ(*item.thumb_path, "thumbnails/" + item.sha256 + ".jpg");
  EXPECT_EQ(fs::file_size(media_root_ / *item.thumb_path), bytes);
  EXPECT_FALSE(fs::exists(made)) << "moved, not copied";

  ASSERT_TRUE(library::make_thumbnail_file(media / "clip.mp4", made, "video"));
  EXPECT_EQ(import(media / "clip.mp4", {.thumbnail = made}).id, item.id);
  EXPECT_TRUE(fs::exists(made)) << "a duplicate takes nothing over";

  // One that cannot be moved in (gone meanwhile) is made from the file as usual.
  auto other = import(media / "Clip.MOV", {.thumbnail = home_.root() / "missing.jpg"});
  ASSERT_TRUE(other.thumb_path);
  EXPECT_TRUE(fs::exists(media_root_ / *other.thumb_path));
}

TEST_F(ImportTest, SameContentIsOneItemUnlessTheOtherIsTrashed) {
  auto first = import(media / "tone.wav");
  const auto before = library_entries(media_root_);
  fs::copy_file(media / "tone.wav", home_.root() / "Renamed copy.wav");
  auto again = import(media / "tone.wav");
  auto copy = import(home_.root() / "Renamed copy.wav", {.title = "Other title"});
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(copy.id, first.id);
  EXPECT_EQ(copy.title, "tone");
  EXPECT_EQ(library_entries(media_root_), before) << "a duplicate copies nothing";

  ASSERT_TRUE(core::trash_media_item(store(), first.id));
  auto fresh = import(media / "tone.wav");
  EXPECT_NE(fresh.id, first.id);
  EXPECT_EQ(fresh.rel_path, "tone (2).wav") << "the trashed item keeps its file name";
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 2);
}

// A render's output is probed and thumbnailed while it is hashed: new content gets its size,
// duration and hash-named thumbnail; content already in the library gets the existing item, and
// neither leaves a temporary file behind.
TEST_F(ImportTest, ARenderedFileIsMovedInWithItsProbesAndThumbnail) {
  const fs::path work = media_root_ / ".render-tmp";
  fs::create_directories(work);
  fs::copy_file(media / "clip.mp4", work / "first.mp4");
  const std::string sha = sha256sum(work / "first.mp4");
  auto item = library::import_rendered_edit(store(), work / "first.mp4", "Demo (edited)", "source-id");
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->source, "edit");
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items WHERE edited_from = 'source-id'"), 1);
  EXPECT_EQ(item->rel_path, "Demo (edited).mp4");
  EXPECT_FALSE(fs::exists(work / "first.mp4")) << "moved, not copied";
  EXPECT_EQ(item->thumb_path, "thumbnails/" + sha + ".jpg");
  EXPECT_TRUE(fs::exists(media_root_ / ("thumbnails/" + sha + ".jpg")));
  auto copied = import(media / "clip.mp4", {.title = "plain"});  // the same bytes through the usual import
  EXPECT_EQ(copied.id, item->id);
  auto probed = import(media / "short.mp4");
  ASSERT_TRUE(probed.width && probed.duration_ms);

  fs::copy_file(media / "short.mp4", work / "again.mp4");
  auto known = library::import_rendered_edit(store(), work / "again.mp4", "Other (edited)", "source-id");
  ASSERT_TRUE(known) << known.error().text();
  EXPECT_EQ(known->id, probed.id);
  // A size the caller gives is stored as given.
  fs::copy_file(media / "tone.wav", work / "sized.wav");
  auto sized = library::import_rendered_edit(store(), work / "sized.wav", "Tone (edited)", "source-id",
                                             library::FrameSize{4, 2});
  ASSERT_TRUE(sized) << sized.error().text();
  EXPECT_EQ(sized->width, 4);
  EXPECT_TRUE(sized->duration_ms.has_value());
  EXPECT_EQ(sized->thumb_path, std::nullopt) << "no thumbnail for sound";
  EXPECT_FALSE(has_temp_file(media_root_));
  std::size_t thumbnails = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(media_root_ / "thumbnails")) ++thumbnails;
  EXPECT_EQ(thumbnails, 2U) << "one per video content";
}

TEST_F(ImportTest, TitlesNameFilesAndClashesAreNumbered) {
  auto a = import(media / "clip.mp4", {.title = "Team: sync"});
  auto b = import(media / "short.mp4", {.title = "Team/ sync"});
  auto c = import(media / "rawdata", {.title = "  "});
  EXPECT_EQ(a.rel_path, "Team- sync.mp4");
  EXPECT_EQ(b.rel_path, "Team- sync (2).mp4");
  EXPECT_EQ(b.title, "Team/ sync");
  EXPECT_EQ(c.rel_path, "Untitled");
  EXPECT_EQ(c.title, "  ");
}

TEST_F(ImportTest, FailuresLeaveNothingBehind) {
  fs::create_directories(home_.root() / "a folder.mp4");
  ASSERT_EQ(::mkfifo((home_.root() / "pipe.mp4").c_str(), 0600), 0);
  struct Case {
    fs::path source;
    std::string error;
  } cases[] = {
      {home_.root() / "missing.mp4", "io: No such file or directory (os error 2)"},
      {home_.root() / "a folder.mp4", "io: " + (home_.root() / "a folder.mp4").string() + " is not a regular file"},
      {home_.root() / "pipe.mp4", "io: " + (home_.root() / "pipe.mp4").string() + " is not a regular file"},
  };
  for (const auto& c : cases) {
    auto item = library::import_media_file(store(), c.source, "import");
    ASSERT_FALSE(item) << c.source;
    EXPECT_EQ(item.error().text(), c.error);
  }
  EXPECT_TRUE(library_entries(media_root_).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 0);
}

TEST_F(ImportTest, AFailedCopyRemovesItsTemporaryFile) {
  // A library folder removed while the app runs is made again; one that cannot be made (its
  // parent is a file) stops the copy before it starts, naming the folder.
  auto opened = core::open_store(home_.root() / "full.db", home_.root() / "no-such-library");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(library::import_media_file(**opened, media / "tone.wav", "import"));
  EXPECT_TRUE(fs::is_directory(home_.root() / "no-such-library"));
  std::ofstream(home_.root() / "a file") << "not a folder";
  auto blocked = core::open_store(home_.root() / "blocked.db", home_.root() / "a file" / "library");
  ASSERT_TRUE(blocked);
  auto item = library::import_media_file(**blocked, media / "tone.wav", "import");
  ASSERT_FALSE(item);
  EXPECT_TRUE(item.error().text().starts_with("io: the library folder " + (home_.root() / "a file" / "library").string() +
                                              " is missing and could not be created: "))
      << item.error().text();

  // A failing insert removes the file that was already moved into place.
  exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON media_items BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto refused = library::import_media_file(store(), media / "still.png", "import");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "sqlite: refused");
  for (const auto& entry : library_entries(media_root_)) EXPECT_EQ(entry, "thumbnails");
}

// The flush the import asks for, seen through the staged file's flush seam.
std::function<int(int)>& flush_observer() {
  static std::function<int(int)> observer;
  return observer;
}
int observed_flush(int fd) { return flush_observer()(fd); }

// What one flush saw: the file or folder it was asked for, and how many rows the library had.
struct SeenFlush {
  bool folder = false;
  ino_t inode = 0;
  std::int64_t size = 0;
  std::int64_t rows = 0;
  std::set<std::string> names;  // a folder's entries at its flush
};

std::set<std::string> entry_names(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

// Both ways a file enters the library, a copy of an outside file and a file this process made
// in the library folder (a render) moved in where it is: its bytes reach the disk before its row
// is written, and its name reaches the disk (the folder is flushed while it holds it) before the
// import answers. A failed flush of either stops the import with no row and no file.
TEST_F(ImportTest, TheFileAndItsNameAreFlushedBeforeItsRowIsWritten) {
  const fs::path work = media_root_ / ".render-tmp";
  fs::create_directories(work);
  struct Path {
    const char* name;
    std::function<core::CoreResult<core::MediaItem>(const fs::path&)> import;
  } paths[] = {
      {"copy", [&](const fs::path& source) { return library::import_media_file(store(), source, "import"); }},
      {"in place",
       [&](const fs::path& source) {
         fs::copy_file(source, work / "render.wav", fs::copy_options::overwrite_existing);
         return library::import_rendered_edit(store(), work / "render.wav", "Tone (edited)", "source-id");
       }},
  };
  const fs::path source = media / "tone.wav";
  auto reader = sqlite::Database::open(db_path_, sqlite::OpenMode::ReadOnly);
  ASSERT_TRUE(reader);
  auto rows_now = [&] {
    auto rows = core::sql::first_value<std::int64_t>(*reader, "SELECT COUNT(*) FROM media_items");
    return rows && *rows ? **rows : -1;
  };
  auto clear_library = [&] {
    exec("DELETE FROM media_items");
    for (const auto& entry : fs::directory_iterator(media_root_)) {
      if (entry.is_regular_file()) fs::remove(entry.path());
    }
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    clear_library();
    std::vector<SeenFlush> seen;
    flush_observer() = [&](int fd) {
      struct stat st {};
      ::fstat(fd, &st);
      SeenFlush flush{S_ISDIR(st.st_mode), st.st_ino, st.st_size, rows_now(), {}};
      if (flush.folder) flush.names = entry_names(fs::read_symlink("/proc/self/fd/" + std::to_string(fd)));
      seen.push_back(std::move(flush));
      return ::fsync(fd);
    };
    core::set_staged_flush_function(observed_flush);
    auto imported = path.import(source);
    core::set_staged_flush_function(nullptr);
    ASSERT_TRUE(imported) << imported.error().text();
    struct stat placed {};
    ASSERT_EQ(::stat((media_root_ / imported->rel_path).c_str(), &placed), 0);
    const auto bytes = std::find_if(seen.begin(), seen.end(), [&](const SeenFlush& f) {
      return !f.folder && f.inode == placed.st_ino && f.size == static_cast<std::int64_t>(fs::file_size(source));
    });
    ASSERT_NE(bytes, seen.end()) << "the file's bytes were never flushed whole";
    EXPECT_EQ(bytes->rows, 0) << "flushed after its row was written";
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                            [&](const SeenFlush& f) { return f.folder && f.names.contains(imported->rel_path); }))
        << "the library folder was never flushed holding " << imported->rel_path;

    for (bool fail_folders : {false, true}) {
      SCOPED_TRACE(fail_folders ? "the folder's flush fails" : "the file's flush fails");
      clear_library();
      flush_observer() = [fail_folders](int fd) {
        struct stat st {};
        ::fstat(fd, &st);
        if (S_ISDIR(st.st_mode) != fail_folders) return ::fsync(fd);
        errno = EIO;
        return -1;
      };
      core::set_staged_flush_function(observed_flush);
      auto failed = path.import(source);
      core::set_staged_flush_function(nullptr);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().text(), "io: Input/output error (os error 5)");
      EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 0);
      for (const auto& entry : library_entries(media_root_)) {
        EXPECT_TRUE(entry == "thumbnails" || entry == ".render-tmp") << entry;
      }
    }
  }
}

TEST_F(ImportTest, ConcurrentImportsOfOneFileGiveOneItem) {
  // Both imports stage and probe at the same time; only the check under the write lock can
  // see the other's row. The second store stands for a second connection in this process.
  auto second = core::open_store(db_path_, media_root_);
  ASSERT_TRUE(second);
  core::Store* stores[] = {&store(), &store(), second->get()};
  for (auto [a, b] : {std::pair{0, 1}, std::pair{0, 2}}) {
    exec("DELETE FROM media_items");
    std::latch start(2);
    core::CoreResult<core::MediaItem> results[2] = {core::core_fail(core::CoreError::io("not run")),
                                                    core::core_fail(core::CoreError::io("not run"))};
    std::thread first([&] {
      start.arrive_and_wait();
      results[0] = library::import_media_file(*stores[a], media / "clip.mp4", "import");
    });
    std::thread other([&] {
      start.arrive_and_wait();
      results[1] = library::import_media_file(*stores[b], media / "clip.mp4", "import");
    });
    first.join();
    other.join();
    ASSERT_TRUE(results[0] && results[1]);
    EXPECT_EQ(results[0]->id, results[1]->id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 1);
    for (const auto& entry : library_entries(media_root_)) {
      if (entry != "thumbnails") {
        EXPECT_EQ(entry, results[0]->rel_path);
      }
    }
    fs::remove(media_root_ / results[0]->rel_path);
  }

  // Two processes, each with its own store on the same database and folder.
  exec("DELETE FROM media_items");
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto own = core::open_store(db_path_, media_root_);
      bool imported = own && library::import_media_file(**own, media / "clip.mp4", "import").has_value();
      ::_exit(imported ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 1);
  EXPECT_EQ(library_entries(media_root_), (std::vector<fs::path>{"clip.mp4", "thumbnails"}));
}

// A disk that fills up during the copy: the import fails with the system's text and leaves
// neither a row nor a file (a copy that carried on past a failed write would enter a short file
// under the whole source's digest).
TEST_F(ImportTest, ACopyOntoAFullDiskFailsAndLeavesNothing) {
  const fs::path source = media / "clip.mp4";
  const auto size = fs::file_size(source);
  ASSERT_GT(size, 4096u);
  const int status = with_full_disk_after(size / 2, [&] {
    auto item = library::import_media_file(store(), source, "import");
    if (item) return 3;
    return item.error().text() == "io: File too large (os error 27)" ? 0 : 4;
  });
  EXPECT_EQ(exit_code(status), 0) << "3: imported, 4: another error";
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 0);
  EXPECT_FALSE(has_temp_file(media_root_));
  for (const auto& entry : library_entries(media_root_)) EXPECT_EQ(entry, "thumbnails");
}

TEST_F(ImportTest, AnImportInterruptedAfterTheCopyLeavesNoRowAndNoFile) {
  const int status = in_child_process([&] {
    auto staged = library::stage_import_copy(media_root_, media / "clip.mp4");
    if (!staged) ::_exit(1);
    ::kill(::getpid(), SIGKILL);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "the copy did not finish: " << status;
  EXPECT_TRUE(library_entries(media_root_).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 0);

  // A staged copy that is never entered leaves nothing either, and it holds the source's bytes.
  {
    auto staged = library::stage_import_copy(media_root_, media / "tone.wav");
    ASSERT_TRUE(staged) << staged.error().text();
    EXPECT_EQ(staged->file.sha256, sha256sum(media / "tone.wav"));
    EXPECT_EQ(staged->file.size_bytes, static_cast<std::int64_t>(fs::file_size(media / "tone.wav")));
    EXPECT_EQ(sha256sum(staged->staged.path()), staged->file.sha256);
  }
  EXPECT_TRUE(library_entries(media_root_).empty());
}

// The hash runs a few blocks behind the copy, in buffers used in turn: files of one block, of
// exactly as many blocks as there are buffers, and of many blocks and a part are hashed and
// copied whole.
TEST_F(ImportTest, FilesOfManyBlocksAreHashedAndCopiedWhole) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  std::mt19937_64 random(7);
  for (const std::size_t size : {kMiB, 4 * kMiB, 9 * kMiB + 12345}) {
    SCOPED_TRACE(size);
    const fs::path source = home_.root() / "blocks.bin";
    {
      std::vector<std::uint64_t> words(size / 8 + 1);
      for (auto& word : words) word = random();
      std::ofstream out(source, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(size));
    }
    const std::string expected = sha256sum(source);
    ASSERT_EQ(expected.size(), 64u);
    auto hashed = library::hash_file_sha256(source);
    ASSERT_TRUE(hashed) << hashed.error();
    EXPECT_EQ(*hashed, expected);
    auto staged = library::stage_import_copy(media_root_, source);
    ASSERT_TRUE(staged) << staged.error().text();
    EXPECT_EQ(staged->file.sha256, expected);
    EXPECT_EQ(staged->file.size_bytes, static_cast<std::int64_t>(size));
    EXPECT_EQ(sha256sum(staged->staged.path()), expected);
  }
}

TEST_F(ImportTest, ImportCommandReportsAnnouncesAndHandsOverToTranscription) {
  shell::HeadlessShell app;
  VirtualClock clock;
  TaskRuntime runtime(clock, 2);
  std::vector<std::string> handed_over;
  std::mutex mutex;
  auto transcription = std::make_shared<library::TranscriptionService>(library::TranscriptionService{
      [&](const std::string& id) {
        std::lock_guard lock(mutex);
        handed_over.push_back(id);
      }});
  std::vector<std::string> logged;
  logging::set_sink([&](std::string_view line) { logged.emplace_back(line); });
  auto items = library::import_media_paths(
                   app, store(), runtime, transcription,
                   {(media / "clip.mp4").string(), (home_.root() / "gone.mp4").string(), (media / "still.png").string(),
                    (media / "tone.wav").string(), (media / "clip.mp4").string()})
                   .items;
  logging::set_sink({});
  runtime.wait_idle();

  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].id, items[3].id);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "quorvane: import failed for " + (home_.root() / "gone.mp4").string() +
                           ": io: No such file or directory (os error 2)\n");
  auto events = app.delivered_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "library:changed");
  EXPECT_EQ(events[0].payload_json, R"({"reason":"import"})");
  // Video and audio without a transcript, in order (the duplicate too); never the image.
  EXPECT_EQ(handed_over, (std::vector<std::string>{items[0].id, items[2].id, items[0].id}));

  // All duplicates: still announced; a transcript means no hand-off.
  ASSERT_TRUE(core::save_transcript(store(), {items[2].id, "en", "hi", std::nullopt, "m", std::nullopt}));
  handed_over.clear();
  auto again = library::import_media_paths(app, store(), runtime, transcription, {(media / "tone.wav").string()}).items;
  runtime.wait_idle();
  EXPECT_EQ(again.size(), 1u);
  EXPECT_EQ(app.delivered_events().size(), 2u);
  EXPECT_TRUE(handed_over.empty());

  auto none = library::import_media_paths(app, store(), runtime, transcription, {(home_.root() / "gone.mp4").string()});
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(library::import_refusal(none), "gone.mp4: No such file or directory (os error 2)") << "and the answer says why";
  EXPECT_EQ(app.delivered_events().size(), 2u) << "nothing imported, nothing announced";
}

// A library on a real disk that is full (a few megabytes of tmpfs): the import command answers
// why nothing was imported instead of an empty list, and the disk keeps no partial copy.
TEST_F(ImportTest, AnImportOntoAFullDiskAnswersWhyAndLeavesNothing) {
  const fs::path big = home_.root() / "big.mp4";
  {
    std::ofstream out(big, std::ios::binary);
    const std::string block(1 << 20, 'v');
    for (int i = 0; i < 8; ++i) out << block;
  }
  // What the child found: the command's refusal, then each entry left in the library folder.
  const fs::path report = home_.root() / "report.txt";
  const int status = with_small_filesystem_at(media_root_, 4 << 20, [&] {
    shell::HeadlessShell app;
    VirtualClock clock;
    TaskRuntime runtime(clock, 1);
    auto imported = library::import_media_paths(app, store(), runtime, nullptr, {big.string()});
    runtime.shutdown();
    std::ofstream out(report);
    out << library::import_refusal(imported).value_or("(imported)") << "\n";
    for (const auto& entry : fs::recursive_directory_iterator(media_root_)) out << entry.path().filename().string() << "\n";
    return imported.items.empty() ? 0 : 3;
  });
  if (exit_code(status) == kNoSmallFilesystem) GTEST_SKIP() << "no mount namespace for a small file system here";
  ASSERT_EQ(exit_code(status), 0) << "3: imported onto a full disk";
  std::ifstream in(report);
  std::string refusal, left;
  std::getline(in, refusal);
  EXPECT_EQ(refusal, "big.mp4: No space left on device (os error 28)");
  while (std::getline(in, left)) ADD_FAILURE() << "left on the full disk: " << left;
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_items"), 0);

  // Something imported, something not: the items are the answer (the page counts them).
  shell::HeadlessShell app;
  VirtualClock clock;
  TaskRuntime runtime(clock, 1);
  auto mixed = library::import_media_paths(app, store(), runtime, nullptr,
                                           {(media / "tone.wav").string(), (home_.root() / "gone.mp4").string()});
  runtime.shutdown();
  EXPECT_EQ(mixed.items.size(), 1u);
  ASSERT_EQ(mixed.failures.size(), 1u);
  EXPECT_EQ(mixed.failures[0].reason, "No such file or directory (os error 2)");
  EXPECT_EQ(library::import_refusal(mixed), std::nullopt);
}

TEST_F(ImportTest, LinkOnlyItemsBecomeLocalWhenTheirFileArrives) {
  exec("INSERT INTO media_items (id, sha256, rel_path, kind, mime, duration_ms, title, source, created_at, updated_at) "
       "VALUES ('0000000000a1', '', '', 'video', 'video/mp4', 5000, 'Web talk', 'url-light', 'x', 'x'),"
       "('0000000000a2', '', '', 'video', 'video/mp4', NULL, 'Done', 'url', 'x', 'x')");
  auto completed = library::complete_url_light_item(store(), "0000000000a1", media / "clip.mp4");
  ASSERT_TRUE(completed) << completed.error().text();
  EXPECT_EQ(completed->source, "url");
  EXPECT_EQ(completed->rel_path, "Web talk.mp4");
  EXPECT_NEAR(static_cast<double>(completed->duration_ms.value_or(0)), 2000, 100);
  EXPECT_EQ(completed->width, 320);
  EXPECT_TRUE(completed->thumb_path.has_value());
  EXPECT_FALSE(completed->media_missing);

  auto refused = library::complete_url_light_item(store(), "0000000000a2", media / "tone.wav");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "not found: no url-light media item 0000000000a2 to upgrade (source=url)");
  auto missing = library::complete_url_light_item(store(), "0000000000zz", media / "tone.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "not found: media item 0000000000zz not found");
  EXPECT_FALSE(has_temp_file(media_root_));
  EXPECT_EQ(text("SELECT rel_path FROM media_items WHERE id = '0000000000a2'"), "");
}

TEST_F(ImportTest, ALinkOnlyItemWhoseRowCannotBeUpdatedKeepsEverythingAsItWas) {
  exec("INSERT INTO media_items (id, sha256, rel_path, kind, mime, duration_ms, title, source, created_at, updated_at) "
       "VALUES ('0000000000a1', '', '', 'video', 'video/mp4', 5000, 'Web talk', 'url-light', 'x', 'x');"
       "CREATE TRIGGER refuse_update BEFORE UPDATE OF rel_path ON media_items "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto refused = library::complete_url_light_item(store(), "0000000000a1", media / "clip.mp4");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "sqlite: refused");
  EXPECT_EQ(text("SELECT source || '|' || rel_path || '|' || duration_ms FROM media_items"), "url-light||5000");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 0);
  for (const auto& entry : library_entries(media_root_)) EXPECT_EQ(entry, "thumbnails");
  if (fs::exists(media_root_ / "thumbnails")) {
    EXPECT_TRUE(fs::is_empty(media_root_ / "thumbnails"));
  }
  EXPECT_TRUE(fs::exists(media / "clip.mp4"));

  // Once the row can be written, the same download completes it.
  exec("DROP TRIGGER refuse_update");
  auto completed = library::complete_url_light_item(store(), "0000000000a1", media / "clip.mp4");
  ASSERT_TRUE(completed) << completed.error().text();
  EXPECT_EQ(completed->rel_path, "Web talk.mp4");
  EXPECT_TRUE(fs::exists(media_root_ / "Web talk.mp4"));
}

}  // namespace
}  // namespace quorvane::testing
