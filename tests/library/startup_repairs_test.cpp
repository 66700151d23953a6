/*
 * Runs the real start-up against a temporary home whose database and video folder were seeded with
 * two outdated rows, then checks the files on disk and the log lines. Seeding must finish before
 * setup_app runs, because the upkeep hook is handed the library as it stands then.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/media_naming.hpp"
#include "core/sql.hpp"
#include "core/store.hpp"
#include "core/store_fixture.hpp"
#include "runtime/log.hpp"
#include "shell/headless_shell.hpp"
#include "startup/setup_app.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

// The start-up sequence with the library's two repairs, as the application wires them.
TEST(StartupRepairs, OldNamesAndTitlesAreRepairedAtOpen) {
  TempHome home;
  const fs::path data = home.home() / ".local" / "share" / "org.quorvane.quorvane";
  const fs::path library = home.home() / "Videos" / "quorvane";
  fs::create_directories(data);
  fs::create_directories(library);
  // Sixty-four characters make a full-length hash name. That row's file is expected to take its
  // title instead, ending as Standup.mp4.
  const std::string sha(64, 'f');
  {
    auto store = core::open_store(data / "app.db", library);
    ASSERT_TRUE(store);
    auto seeded = (*store)->write().with([&](sqlite::Database& db) {
      return db.exec("INSERT INTO media_items (id, sha256, rel_path, kind, mime, title, source, created_at, updated_at) "
                     "VALUES ('000000000001', '" + sha + "', '" + sha + ".mp4', 'video', 'video/mp4', 'Standup', "
                     "'import', 'x', 'x'), ('000000000002', 'eeee', 'Demo.qoz.mp4', 'video', 'video/mp4', "
                     "'Demo.qoz', 'capture', 'x', 'x')");
    });
    ASSERT_TRUE(seeded) << seeded.error();
  }
  std::ofstream(library / (sha + ".mp4")) << "a";
  std::ofstream(library / "Demo.qoz.mp4") << "b";

  shell::HeadlessShell app;
  // The title repair runs first, then the name migration. Both seeded files get new names, yet the
  // migration is expected to count just one, so Demo.mp4 belongs to the title repair's count.
  startup::SubsystemList subsystems{{.name = "library", .upkeep = [](core::Store& store) {
    startup::repair_library_names(store, {core::repair_compressed_suffix_titles, core::migrate_filenames_v1});
  }}};
  std::vector<std::string> lines;
  logging::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  auto setup = startup::setup_app(app, subsystems);
  // The sink holds a reference to the local vector, so it is removed before ASSERT_TRUE can return
  // early and leave it dangling.
  logging::set_sink({});
  ASSERT_TRUE(setup) << setup.error();

  EXPECT_TRUE(fs::exists(library / "Standup.mp4"));
  EXPECT_TRUE(fs::exists(library / "Demo.mp4"));
  auto has = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
  EXPECT_TRUE(has("quorvane-core: repaired 1 .qoz-suffixed title(s)\n"));
  EXPECT_TRUE(has("quorvane-core: migrated 1 library file(s) to human-readable names\n"));
}

}  // namespace
}  // namespace quorvane::testing
