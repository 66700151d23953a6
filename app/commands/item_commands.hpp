#pragma once
#include "commands/dispatcher.hpp"

namespace quorvane::commands {

// What the library window does to one item once it exists, and bringing files in:
// rename_media, trash_media, restore_media, reveal_media, play_media (synchronous), and
// delete_media_forever, empty_trash, export_media, import_media (on the blocking pool, since
// they copy, hash, probe or remove files). Changes announce "library:changed" through the
// library's bodies; rename announces "rename" here.
void register_item_commands(Dispatcher& dispatcher);

}  // namespace quorvane::commands
