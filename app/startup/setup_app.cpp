#include "startup/setup_app.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/database_damage.hpp"
#include "core/file_presence_cache.hpp"
#include "core/library_fallback.hpp"
#include "core/library_move.hpp"
#include "core/settings.hpp"
#include "core/startup_upkeep.hpp"
#include "core/transcript_jobs.hpp"
#include "runtime/log.hpp"
#include "runtime/os_error.hpp"
#include "runtime/xdg_dirs.hpp"
#include "runtime/text.hpp"
#include "shell/main_window.hpp"
#include "startup/instance_lock.hpp"

namespace quorvane::startup {

namespace fs = std::filesystem;
using logging::Area;

namespace {

// SQLite opens a database file it may not write read-only, and the app.db-shm it then creates
// takes the file's mode: a read-only shared-memory file that fails every later start, even once
// the user has made app.db writable again. So the files are checked before anything is opened,
// and the failure names the file.
Status database_files_writable(const fs::path& db_path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = db_path;
    file += suffix;
    if (::access(file.c_str(), F_OK) == 0 && ::access(file.c_str(), W_OK) != 0) {
      return fail(fmt::format("cannot write {}: {}", file.string(), os_error_text(errno)));
    }
  }
  return {};
}

// The store and the upkeep that must succeed before anything may use it.
core::CoreResult<std::shared_ptr<core::Store>> open_library(const fs::path& db_path, const fs::path& media_root,
                                                            const SubsystemList& subsystems) {
  auto opened = core::open_store(db_path, media_root);
  if (!opened) return core::core_fail(opened.error());
  std::shared_ptr<core::Store> store = std::move(*opened);

  if (auto created = core::create_library_folder(media_root); !created) return core::core_fail(created.error());
  core::remove_stale_import_files(media_root, std::chrono::system_clock::now());
  // The listings' file flags answer from memory once the folder is read, in the background.
  store->file_presence().start();
  // The full-text reconcile and the chunk backfill run after start, in the background.

  for (const auto& subsystem : subsystems) {
    if (subsystem.upkeep) subsystem.upkeep(*store);
  }
  return store;
}

// The file the failed opening met damage in, out of the way of a new one: the copy the opening
// already kept when it could (the file itself then goes), else the file renamed whole.
Result<fs::path> keep_unopenable_database(const fs::path& db_path) {
  auto damage = core::database_damage(db_path);
  if (!damage || damage->kept_copy.empty()) return core::set_aside_database(db_path);
  for (const std::string suffix : {"-wal", "-shm", ""}) {
    if (::unlink((db_path.string() + suffix).c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  }
  return damage->kept_copy;
}

void reset_interrupted_jobs(core::Store& store) {
  if (auto reset = core::reset_interrupted_transcription_jobs(store); !reset) {
    logging::log(Area::Tasks, "reset_interrupted_transcription_jobs failed: {}", reset.error().text());
  } else if (*reset > 0) {
    logging::log(Area::Tasks, "failed {} transcription job(s) interrupted by the restart", *reset);
  }
  if (auto reset = core::reset_interrupted_url_intake_jobs(store); !reset) {
    logging::log(Area::Tasks, "reset_interrupted_url_intake_jobs failed: {}", reset.error().text());
  } else if (*reset > 0) {
    logging::log(Area::Tasks, "failed {} url-intake job(s) interrupted by the restart", *reset);
  }
}

}  // namespace

void repair_library_names(core::Store& store, const NameRepairs& repairs) {
  if (repairs.strip_compressed_suffix) {
    auto repaired = repairs.strip_compressed_suffix(store);
    if (!repaired) {
      logging::log(Area::Core, ".qoz title repair failed (will retry next open): {}", repaired.error().text());
    } else if (*repaired > 0) {
      logging::log(Area::Core, "repaired {} .qoz-suffixed title(s)", *repaired);
    }
  }
  if (repairs.migrate_filenames_v1) {
    auto migrated = repairs.migrate_filenames_v1(store);
    if (!migrated) {
      logging::log(Area::Core, "filename migration failed (will retry next open): {}", migrated.error().text());
    } else if (*migrated > 0) {
      logging::log(Area::Core, "migrated {} library file(s) to human-readable names", *migrated);
    }
  }
}

void register_commands(const SubsystemList& subsystems, commands::Dispatcher& dispatcher) {
  for (const auto& subsystem : subsystems) {
    if (subsystem.register_commands) subsystem.register_commands(dispatcher);
  }
}

void stop_subsystems(const SubsystemList& subsystems) {
  for (auto it = subsystems.rbegin(); it != subsystems.rend(); ++it) {
    if (it->stop) it->stop();
  }
}

void give_up_start(shell::Shell& app, const std::string& reason, const std::function<void(const std::string&)>& show) {
  if (app.has_window(shell::kMainWindowLabel)) (void)app.close(shell::kMainWindowLabel);
  if (show) show(reason);
  app.exit(1);
}

bool dry_run_from_env() {
  const char* value = std::getenv("QUORVANE_DRY_RUN");
  return value != nullptr && is_valid_utf8(value);
}

Status setup_app(shell::Shell& app, const SubsystemList& subsystems) {
  auto data_dir = xdg::app_data_dir();
  if (!data_dir) return fail(data_dir.error());
  std::error_code ec;
  fs::create_directories(*data_dir, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", data_dir->string(), ec.message()));
  // Before anything of the library is touched: a second instance must not recover, repair or
  // stop what the running one is doing.
  if (auto locked = lock_library(*data_dir); !locked) return locked;

  // A library move that a crash interrupted is finished or undone before the folder is chosen.
  if (auto settled = core::settle_library_move(*data_dir); !settled) {
    logging::log(Area::Tasks, "an interrupted library move is left as it was: {}", settled.error());
  } else if (*settled) {
    if ((*settled)->finished) {
      logging::log(Area::Tasks, "finished the interrupted library move to {}", (*settled)->journal.to.string());
    } else {
      logging::log(Area::Tasks, "undid the interrupted library move to {}; the library stays in {}",
                   (*settled)->journal.to.string(), (*settled)->journal.from.string());
    }
  }

  const fs::path db_path = *data_dir / "app.db";
  std::optional<fs::path> default_library;
  if (auto videos = xdg::videos_dir()) default_library = *videos / "quorvane";
  const core::MediaRootChoice choice = core::choose_media_root(*data_dir, default_library);
  const fs::path& media_root = choice.folder;

  if (auto writable = database_files_writable(db_path); !writable) return writable;
  // A library the user had repaired replaces the damaged file before anything opens it.
  std::optional<core::InstalledRepair> repaired;
  if (auto installed = core::install_recovered_database(db_path); !installed) {
    logging::log(Area::Tasks, "the repaired library could not take app.db's place: {}", installed.error());
  } else if (*installed) {
    logging::log(Area::Tasks, "the repaired library is in place at {}", db_path.string());
    repaired = std::move(*installed);
  }
  auto tell_window = [&app](const core::DatabaseDamage& damage) {
    nlohmann::ordered_json payload;
    payload["copy"] = damage.kept_copy.empty() ? nlohmann::ordered_json(nullptr)
                                                : nlohmann::ordered_json(damage.kept_copy.string());
    payload["message"] = core::damage_message(damage);
    (void)app.emit_all_ordered("library:damaged", payload);
  };
  core::watch_database(db_path, tell_window);
  auto opened = open_library(db_path, media_root, subsystems);
  if (!opened && sqlite::is_damage(sqlite::Error(opened.error().sqlite_code(), {}))) {
    // A file SQLite cannot read well enough to open is kept whole, and the app starts on an empty
    // database that takes no writes, so the window can say what happened and offer the repair.
    auto kept = keep_unopenable_database(db_path);
    if (!kept) return fail(fmt::format("{} (and it could not be set aside: {})", opened.error().text(), kept.error()));
    core::watch_database(db_path, tell_window);
    const std::string what = opened.error().detail();
    opened = open_library(db_path, media_root, subsystems);
    if (opened) core::note_unopenable_database(db_path, what, *kept);
  }
  if (!opened) return fail(opened.error().text());
  std::shared_ptr<core::Store> store = std::move(*opened);
  // Items that came in while the library folder was missing go home once it is back.
  core::bring_back_stranded_items(*store);
  if (choice.missing) {
    logging::log(Area::Tasks, "the library folder {} is missing; new items go to {} until it returns",
                 choice.missing->string(), media_root.string());
    if (auto noted = core::remember_library_fallback(*store); !noted) {
      logging::log(Area::Tasks, "could not note the fallback library folder: {}", noted.error().text());
    }
  }

  auto interrupted_uploads = core::mark_interrupted_uploads(*store);
  if (!interrupted_uploads) {
    logging::log(Area::Tasks, "mark_interrupted_uploads failed: {}", interrupted_uploads.error().text());
    interrupted_uploads = std::vector<std::string>{};
  }

  auto exclusions = core::get_meta(*store, "capture_exclusions");
  const bool exclusions_stored = exclusions && exclusions->has_value();
  if (!exclusions_stored) (void)core::set_meta(*store, "capture_exclusions", "[]");  // a failure is ignored

  StartContext context{app, *store, exclusions_stored, dry_run_from_env(), std::move(*interrupted_uploads)};
  auto each = [&subsystems, &context](auto step) {
    for (const auto& subsystem : subsystems) {
      if (subsystem.*step) (subsystem.*step)(context);
    }
  };
  each(&SubsystemRecord::prepare);

  app.state().manage(std::make_shared<core::AppState>(core::AppState{store, db_path, choice.missing, std::move(repaired)}));
  each(&SubsystemRecord::register_state);
  each(&SubsystemRecord::start);

  reset_interrupted_jobs(*store);
  if (auto removed = core::remove_orphaned_url_dirs(media_root); removed > 0) {
    logging::log(Area::Tasks, "removed {} orphaned url-intake temp dir(s)", removed);
  }

  each(&SubsystemRecord::start_background);
  for (const auto& subsystem : subsystems) {
    if (!subsystem.build_windows) continue;
    if (auto built = subsystem.build_windows(context); !built) return built;
  }
  return {};
}

}  // namespace quorvane::startup
