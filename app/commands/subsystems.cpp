#include "commands/subsystems.hpp"

#include "commands/dispatcher.hpp"
#include "commands/folder_commands.hpp"
#include "commands/item_commands.hpp"
#include "commands/library_commands.hpp"
#include "commands/note_commands.hpp"
#include "commands/search_commands.hpp"
#include "commands/tag_commands.hpp"
#include "commands/window_commands.hpp"
#include "core/media_naming.hpp"
#include "search/embedding_task.hpp"
#include "startup/setup_app.hpp"

namespace quorvane::commands {

startup::SubsystemRecord shell_subsystem() {
  return {.name = "shell", .register_commands = register_window_commands};
}

startup::SubsystemRecord library_subsystem(TaskRuntime& runtime) {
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
      .start_background = [&runtime](startup::StartContext& context) { search::start_embeddings(context.app, runtime); },
  };
}

}  // namespace quorvane::commands
