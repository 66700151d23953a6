// The start-up sequence in a temporary home: first and second starts, the library folder
// choice, the upkeep it runs, the order of the other subsystems' steps, and every fatal failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/file_presence_cache.hpp"
#include "core/library_fallback.hpp"
#include "core/library_listing.hpp"
#include "core/settings.hpp"
#include "core/tags.hpp"
#include "core/sql.hpp"
#include "core/store_fixture.hpp"
#include "library/media_import.hpp"
#include "runtime/subprocess.hpp"
#include "runtime/log.hpp"
#include "runtime/subprocess.hpp"
#include "core/database_damage.hpp"
#include "shell/headless_shell.hpp"
#include "shell/main_window.hpp"
#include "support/time_scale.hpp"
#include "startup/setup_app.hpp"

namespace quorvane::startup {
namespace {

namespace fs = std::filesystem;
using core::AppState;

// One empty home with the start-up's log lines captured.
class StartupHome {
 public:
  StartupHome() {
    logging::set_sink([this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      lines_.emplace_back(line);
    });
  }
  ~StartupHome() { logging::set_sink({}); }

  fs::path data_dir() const { return home_.home() / ".local" / "share" / "org.quorvane.quorvane"; }
  fs::path default_library() const { return home_.home() / "Videos" / "quorvane"; }

  // A database prepared by hand before the start, as an earlier run or another program left it.
  void prepare_db(const std::string& script) {
    fs::create_directories(data_dir());
    auto db = sqlite::Database::open(data_dir() / "app.db");
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec(script)) << script;
  }

  // Runs a fresh start and returns its state (null when setup failed).
  std::shared_ptr<AppState> start(Status* result = nullptr, const SubsystemList& subsystems = {}) {
    shell::HeadlessShell app;
    auto status = setup_app(app, subsystems);
    if (result) *result = status;
    return app.state().get<AppState>();
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(log_mutex_);
    return lines_;
  }
  void clear_lines() {
    std::lock_guard lock(log_mutex_);
    lines_.clear();
  }

  testing::TempHome home_;

 private:
  std::mutex log_mutex_;
  std::vector<std::string> lines_;
};

class SetupAppTest : public ::testing::Test, public StartupHome {};

TEST_F(SetupAppTest, FirstStartOnAnEmptyHomeAndASecondStartKeepTheDeviceId) {
  Status status;
  auto first = start(&status);
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(first);
  EXPECT_TRUE(fs::is_regular_file(data_dir() / "app.db"));
  EXPECT_EQ(first->db_path, data_dir() / "app.db");
  EXPECT_TRUE(fs::is_directory(default_library()));
  EXPECT_EQ(first->store->media_root(), default_library());
  EXPECT_EQ(*core::get_meta(*first->store, "capture_exclusions"), "[]");
  EXPECT_EQ(core::list_tags(*first->store)->size(), 7u);
  // The listings' file flags come from the library folder's names, read in the background.
  EXPECT_TRUE(first->store->file_presence().wait_whole(std::chrono::seconds(10)));
  const std::string device = first->store->device_id();
  ASSERT_TRUE(core::set_meta(*first->store, "capture_exclusions", R"([{"bundleId":"x"}])"));
  first.reset();

  auto second = start(&status);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(second->store->device_id(), device);
  EXPECT_EQ(*core::get_meta(*second->store, "capture_exclusions"), R"([{"bundleId":"x"}])");
}

TEST_F(SetupAppTest, LibraryFolderFollowsUserDirsAndMediaRootTxt) {
  fs::create_directories(home_.home() / ".config");
  std::ofstream(home_.home() / ".config" / "user-dirs.dirs")
      << "# written by xdg-user-dirs-update\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\nXDG_MUSIC_DIR=\"$HOME/Musik\"\n";
  auto state = start();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->store->media_root(), home_.home() / "Filme" / "quorvane");
  state.reset();

  // A media_root.txt naming a file must not stop the launch.
  std::ofstream(home_.root() / "not-a-folder") << "x";
  std::ofstream(data_dir() / "media_root.txt") << (home_.root() / "not-a-folder").string() << "\n";
  Status status;
  state = start(&status);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(state->store->media_root(), home_.home() / "Filme" / "quorvane");
  state.reset();

  fs::create_directories(home_.root() / "elsewhere");
  std::ofstream(data_dir() / "media_root.txt") << "  " << (home_.root() / "elsewhere").string() << " \n";
  state = start();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->store->media_root(), home_.root() / "elsewhere");
}

// media_root.txt names a disk that is not mounted: the start says so and falls back to the
// default folder; what is imported meanwhile moves onto the disk at the first start it is back.
TEST_F(SetupAppTest, ItemsAddedWhileTheLibraryFolderIsMissingMoveInWhenItReturns) {
  const fs::path disk = home_.root() / "disk" / "quorvane";
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "media_root.txt") << disk.string() << "\n";
  const fs::path source = home_.root() / "tone.wav";
  SubprocessOptions make;
  make.program = "ffmpeg";
  make.args = {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=300:sample_rate=16000", "-t", "1", source.string()};
  auto made = run(std::move(make));
  ASSERT_TRUE(made && made->success());

  auto state = start();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->store->media_root(), default_library());
  EXPECT_EQ(state->missing_media_root, disk);
  const auto told = lines();
  EXPECT_NE(std::find(told.begin(), told.end(),
                      fmt::format("quorvane: the library folder {} is missing; new items go to {} until it returns\n",
                                  disk.string(), default_library().string())),
            told.end());
  auto item = library::import_media_file(*state->store, source, "import");
  ASSERT_TRUE(item) << item.error().text();
  state.reset();

  // A second start with the disk still away changes nothing.
  state = start();
  ASSERT_TRUE(state);
  EXPECT_TRUE(fs::exists(default_library() / item->rel_path));
  state.reset();

  fs::create_directories(disk);  // the disk is mounted again
  state = start();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->store->media_root(), disk);
  EXPECT_EQ(state->missing_media_root, std::nullopt);
  auto found = core::get_media_item(*state->store, item->id);
  ASSERT_TRUE(found && *found);
  EXPECT_FALSE((*found)->media_missing);
  EXPECT_EQ(fs::file_size(disk / item->rel_path), fs::file_size(source)) << "the item plays from the library folder";
  EXPECT_FALSE(fs::exists(default_library() / item->rel_path));
  EXPECT_EQ(*core::get_meta(*state->store, core::kLibraryFallbackKey), std::nullopt);
}

TEST_F(SetupAppTest, UpkeepRepairsWhatAnEarlierRunLeftHalfDone) {
  ASSERT_TRUE(start());  // creates the schema
  prepare_db(
      "INSERT INTO media_items (id, sha256, rel_path, kind, mime, source, r2_state, created_at, updated_at) VALUES "
      "('0123456789ab', 'h', '', 'video', 'video/mp4', 'capture', 'uploading', 'x', 'x');"
      "INSERT INTO transcripts (id, media_id, text, created_at, updated_at) VALUES "
      "('t1', '0123456789ab', 'words to chunk', 'x', 'x');"
      "INSERT INTO transcript_jobs (media_id, state, attempt, updated_at) VALUES ('a', 'running', 1, 'x'),"
      " ('b', 'queued', 1, 'x'), ('c', 'done', 1, 'x');"
      "INSERT INTO url_intake_jobs (id, url, mode, state, created_at) VALUES "
      "('u', 'http://127.0.0.1/v', 'full', 'queued', 'x');");
  fs::create_directories(default_library() / ".quorvane-url-1");
  clear_lines();

  // Records shaped like the subsystems that will take these steps, in an order that runs every
  // step's hooks as the sequence lists them.
  std::vector<std::string> calls;
  SubsystemList subsystems;
  subsystems.push_back({.name = "library", .upkeep = [&](core::Store& store) {
    repair_library_names(store, {[&](core::Store&) -> core::CoreResult<std::size_t> {
                                   calls.push_back("repair titles");
                                   return 2;
                                 },
                                 [&](core::Store&) -> core::CoreResult<std::size_t> {
                                   calls.push_back("migrate files");
                                   return std::unexpected(core::CoreError::io("disk went away"));
                                 }});
  }});
  subsystems.push_back({.name = "shell", .prepare = [&](StartContext&) { calls.push_back("companion"); }});
  subsystems.push_back({.name = "recording",
                        .prepare =
                            [&](StartContext& context) {
                              calls.push_back("long edge");
                              calls.push_back(context.exclusions_stored ? "exclusions stored" : "exclusions default");
                            },
                        .register_state =
                            [&](StartContext& context) {
                              calls.push_back(context.app.state().get<AppState>() ? "states after AppState"
                                                                                  : "states before AppState");
                            }});
  subsystems.push_back({.name = "mcp", .start = [&](StartContext&) { calls.push_back("mcp"); }});
  subsystems.push_back({.name = "sharing", .start = [&](StartContext& context) {
    calls.push_back("share tasks " + std::to_string(context.interrupted_uploads.size()));
  }});
  subsystems.push_back({.name = "transcription",
                        .start = [&](StartContext&) { calls.push_back("retired models"); },
                        .start_background = [&](StartContext&) { calls.push_back("background"); }});
  subsystems.push_back({.name = "sweeper", .start_background = [&](StartContext&) { calls.push_back("sweeper"); }});
  subsystems.push_back({.name = "windows", .build_windows = [&](StartContext&) -> Status {
    calls.push_back("windows");
    return {};
  }});
  Status status;
  auto state = start(&status, subsystems);
  ASSERT_TRUE(status) << status.error();

  EXPECT_EQ(calls, (std::vector<std::string>{"repair titles", "migrate files", "companion", "long edge",
                                             "exclusions stored", "states after AppState", "mcp", "share tasks 1",
                                             "retired models", "background", "sweeper", "windows"}));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "quorvane-core: repaired 2 .qoz-suffixed title(s)\n",
                         "quorvane-core: filename migration failed (will retry next open): io: disk went away\n",
                         "quorvane: failed 2 transcription job(s) interrupted by the restart\n",
                         "quorvane: failed 1 url-intake job(s) interrupted by the restart\n",
                         "quorvane: removed 1 orphaned url-intake temp dir(s)\n"}));
  auto db = sqlite::Database::open(data_dir() / "app.db");
  ASSERT_TRUE(db);
  auto value = [&](const std::string& query) {
    auto v = core::sql::first_value<std::string>(*db, query);
    return v && *v ? **v : std::string("none");
  };
  EXPECT_EQ(value("SELECT r2_state FROM media_items"), "interrupted");
  EXPECT_EQ(value("SELECT group_concat(state) FROM (SELECT state FROM transcript_jobs ORDER BY media_id)"),
            "failed,failed,done");
  // The chunk backfill is not on the path to the first window: it runs later, in the background.
  EXPECT_EQ(value("SELECT text FROM media_chunks WHERE media_id = '0123456789ab'"), "none");
  EXPECT_FALSE(fs::exists(default_library() / ".quorvane-url-1"));
}

// A file SQLite cannot read (not a database at all, or cut short) does not stop the start: it is
// set aside whole as a damaged copy, the app starts on an empty database that takes no writes,
// and the window is told what happened and where the copy is.
TEST(SetupAppDamage, AnUnreadableDatabaseIsSetAsideAndTheAppStartsWithoutWriting) {
  struct Case {
    std::string name;
    std::function<void(StartupHome&)> arrange;
    std::string what;
  } cases[] = {
      {"not a database",
       [](StartupHome& t) {
         fs::create_directories(t.data_dir());
         std::ofstream(t.data_dir() / "app.db") << std::string(8192, 'z');
       },
       "file is not a database"},
      {"cut short",
       [](StartupHome& t) {
         {
           auto first = t.start();
           ASSERT_TRUE(first);
           for (int i = 0; i < 200; ++i) {
             ASSERT_TRUE(core::set_meta(*first->store, "filler-" + std::to_string(i), std::string(2000, 'f')));
           }
         }
         // Closed (its log folded in), then cut to two fifths, as a full disk or a bad copy leaves it.
         const fs::path db = t.data_dir() / "app.db";
         fs::resize_file(db, fs::file_size(db) * 2 / 5);
       },
       "database disk image is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartupHome home;
    c.arrange(home);
    const fs::path db_path = home.data_dir() / "app.db";
    std::ifstream in(db_path, std::ios::binary);
    const std::string as_found((std::istreambuf_iterator<char>(in)), {});
    Status status;
    auto state = home.start(&status);
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(state);
    auto damage = core::database_damage(db_path);
    ASSERT_TRUE(damage);
    EXPECT_EQ(damage->found_by, "open");
    EXPECT_EQ(damage->what, c.what);
    ASSERT_TRUE(fs::exists(damage->kept_copy));
    std::ifstream kept(damage->kept_copy, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), as_found);
    auto refused = core::set_meta(*state->store, "after", "start");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("nothing more is written"), std::string::npos) << refused.error().text();
    EXPECT_TRUE(fs::is_directory(home.default_library()));
  }
}

TEST(SetupAppFatal, EveryFatalFailureStopsWithItsText) {
  struct Case {
    std::string name;
    std::function<void(StartupHome&)> arrange;
    std::string error;
    SubsystemList subsystems = {};
    bool state_registered = false;  // the window steps come after AppState is registered
  };
  const std::vector<Case> cases = {
      {"data folder cannot be created",
       [](StartupHome& t) {
         std::ofstream(t.home_.root() / "blocker") << "x";
         t.home_.set("XDG_DATA_HOME", t.home_.root() / "blocker");
       },
       "cannot create {home}/blocker/org.quorvane.quorvane: Not a directory"},
      {"write connection cannot be opened",
       [](StartupHome& t) { fs::create_directories(t.data_dir() / "app.db"); },
       "sqlite: unable to open database file"},
      {"tag colour repair fails",
       [](StartupHome& t) { t.prepare_db("CREATE TABLE tags (id TEXT PRIMARY KEY, name TEXT, deleted_at TEXT)"); },
       "sqlite: no such column: color"},
      {"device id cannot be stored",
       [](StartupHome& t) {
         t.prepare_db("CREATE TABLE app_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                      "CREATE TRIGGER no_device BEFORE INSERT ON app_meta WHEN NEW.key = 'device_id' "
                      "BEGIN SELECT RAISE(ABORT, 'device id refused'); END;");
       },
       "sqlite: device id refused"},
      {"library folder cannot be created",
       [](StartupHome& t) { std::ofstream(t.home_.home() / "Videos") << "x"; },
       "io: Not a directory"},
      {"start-up windows fail", [](StartupHome&) {}, "tray menu failed",
       SubsystemList{{.name = "shell",
                       .build_windows = [](StartContext&) -> Status { return fail("tray menu failed"); }}},
       true},
  };
  for (const auto& c : cases) {
    StartupHome fresh;  // each case in its own empty home
    c.arrange(fresh);
    Status status;
    auto state = fresh.start(&status, c.subsystems);
    // EXPECT, not ASSERT: every case reports, not only the first that fails.
    EXPECT_FALSE(status) << c.name;
    if (status) continue;
    std::string expected = c.error;
    if (auto at = expected.find("{home}"); at != std::string::npos) {
      expected.replace(at, 6, fresh.home_.root().string());
    }
    EXPECT_EQ(status.error(), expected) << c.name;
    EXPECT_EQ(state != nullptr, c.state_registered) << c.name;
  }
}

// One instance per library: while another process holds the library's lock, a start refuses,
// naming the holder by the pid it wrote, and touches nothing (no database, no library folder).
// The kernel drops the lock with its holder, however it ends: the next start goes ahead.
TEST(InstanceLock, ASecondInstanceIsRefusedNamingTheFirstAndTouchesNothing) {
  StartupHome home;
  fs::create_directories(home.data_dir());
  const fs::path lock = home.data_dir() / "instance.lock";
  std::ofstream(lock) << "4242\n";
  auto holder = spawn(SubprocessOptions{.program = "flock", .args = {"--exclusive", lock.string(), "sleep", "100"}});
  ASSERT_TRUE(holder) << holder.error();
  // Held once a lock of our own on the file fails.
  const auto deadline = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(30));
  for (;;) {
    const int probe = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    const bool free = ::flock(probe, LOCK_EX | LOCK_NB) == 0;
    ::close(probe);
    if (!free) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "flock never took the lock";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  Status refused;
  EXPECT_EQ(home.start(&refused), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "another quorvane (pid 4242) is already running on this library (" +
                                 home.data_dir().string() + "); quit it first");
  EXPECT_FALSE(fs::exists(home.data_dir() / "app.db"));
  EXPECT_FALSE(fs::exists(home.default_library()));

  holder->kill_group();
  ASSERT_TRUE(holder->wait());
  Status started;
  EXPECT_NE(home.start(&started), nullptr) << (started ? "" : started.error());
  std::ifstream written(lock);
  pid_t pid = 0;
  written >> pid;
  EXPECT_EQ(pid, ::getpid()) << "the holder names itself for the next refusal";
}

// A failed start shows the failure alone: the library window made before the start is gone
// when the failure is shown, so its page cannot show itself (an empty library) behind it.
TEST(StartFailure, IsShownWithNoLibraryWindowBehindIt) {
  shell::HeadlessShell app;
  ASSERT_TRUE(app.create_window(shell::main_window_config()));
  std::optional<std::string> shown;
  bool window_behind = true;
  const int code = app.run([&] {
    give_up_start(app, "sqlite: file is not a database", [&](const std::string& reason) {
      shown = reason;
      window_behind = app.has_window(shell::kMainWindowLabel);
    });
  });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(shown, "sqlite: file is not a database");
  EXPECT_FALSE(window_behind);
  // The page's own call to show itself finds nothing to show.
  shell::show_main_window(app);
  EXPECT_FALSE(app.has_window(shell::kMainWindowLabel));
}

// Root writes files whatever their mode, so as root the case runs as the unprivileged user
// "nobody", in a child process (the death-test machinery gives it one).
void become_unprivileged_if_root() {
  if (::geteuid() != 0) return;
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
}

TEST(SetupAppFatal, AReadOnlyDatabaseFailsNamingItAndLeavesTheNextStartUnharmed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        become_unprivileged_if_root();
        int failures = 0;
        {
          StartupHome home;
          const fs::path db = home.data_dir() / "app.db";
          if (!home.start()) std::_Exit(4);  // a library in WAL mode, closed again
          fs::permissions(db, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
          Status refused;
          if (home.start(&refused) != nullptr || refused) std::_Exit(5);
          std::fprintf(stderr, "refused: %s\n", refused.error().c_str());
          if (refused.error() != "cannot write " + db.string() + ": Permission denied (os error 13)") ++failures;
          fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);
          Status again;
          if (home.start(&again) == nullptr) {
            std::fprintf(stderr, "second start: %s\n", again ? "" : again.error().c_str());
            ++failures;
          }
        }
        std::_Exit(failures);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DryRunFlag, AnyValidTextTurnsItOn) {
  testing::TempHome home;
  ::unsetenv("QUORVANE_DRY_RUN");
  EXPECT_FALSE(dry_run_from_env());
  for (const char* value : {"", "1", "no"}) {
    ::setenv("QUORVANE_DRY_RUN", value, 1);
    EXPECT_TRUE(dry_run_from_env()) << value;
  }
  ::setenv("QUORVANE_DRY_RUN", "\xff\xfe", 1);
  EXPECT_FALSE(dry_run_from_env());
  ::unsetenv("QUORVANE_DRY_RUN");
}

}  // namespace
}  // namespace quorvane::startup
