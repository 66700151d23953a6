#include "commands/subsystems.hpp"

#include "commands/dispatcher.hpp"
#include "commands/folder_commands.hpp"
#include "commands/item_commands.hpp"
#include "commands/library_commands.hpp"
#include "commands/note_commands.hpp"
#include "commands/search_commands.hpp"
#include "commands/tag_commands.hpp"
#include "commands/window_commands.hpp"
#include "core/app_state.hpp"
#include "core/media_naming.hpp"
#include "core/sql.hpp"
#include "core/startup_upkeep.hpp"
#include "library/database_check.hpp"
#include "library/thumbnail_upgrade.hpp"
#include "runtime/log.hpp"
#include "search/embedding_task.hpp"
#include "search/index_upkeep.hpp"
#include "startup/setup_app.hpp"

namespace quorvane::commands {

startup::SubsystemRecord shell_subsystem() {
  return {.name = "shell", .register_commands = register_window_commands};
}

startup::SubsystemRecord library_subsystem(TaskRuntime& runtime) {
  // The shell the background steps were started with, for the stop step.
  auto started_in = std::make_shared<shell::Shell*>(nullptr);
  return {
      .name = "library",
      .register_commands =
          [](Dispatcher& dispatcher) {
            register_library_commands(dispatcher);
            register_item_commands(dispatcher);
            register_note_commands(dispatcher);
            register_tag_commands(dispatcher);
            register_folder_commands(dispatcher);
            register_search_commands(dispatcher);
          },
      .upkeep =
          [](core::Store& store) {
            startup::repair_library_names(store, {core::repair_compressed_suffix_titles, core::migrate_filenames_v1});
          },
      .start =
          [&runtime](startup::StartContext& context) {
            // Once per library, off the start-up path.
            auto state = context.app.state().get<core::AppState>();
            if (!state || !state->store) return;
            (void)runtime.spawn_blocking([&app = context.app, store = state->store, db_path = state->db_path] {
              // The page may have shown the kept count already: told, it reads it again.
              auto reader = sqlite::Database::open(db_path, sqlite::OpenMode::ReadOnly);
              auto recounted =
                  reader ? core::recount_live_items(*store, *reader) : core::CoreResult<bool>(core::sql::db_fail(reader.error()));
              if (!recounted) {
                logging::log(logging::Area::Tasks, "live item recount failed: {}", recounted.error().text());
              } else if (*recounted) {
                (void)app.emit_all("library:changed", {{"reason", "recount"}});
              }
              (void)library::upgrade_thumbnails_v2(app, *store);
            });
          },
      .start_background =
          [&runtime, started_in](startup::StartContext& context) {
            *started_in = &context.app;
            if (auto delay = library::database_check_delay_from_env()) {
              library::start_database_check(context.app, runtime.clock(), *delay);
            }
            search::start_embeddings(context.app, runtime);
            search::start_index_upkeep(context.app, runtime);
          },
      .stop =
          [started_in] {
            if (*started_in == nullptr) return;
            library::stop_database_check(**started_in);
            search::stop_index_upkeep(**started_in);
          },
  };
}

}  // namespace quorvane::commands
