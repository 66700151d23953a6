#pragma once
#include "commands/dispatcher.hpp"

namespace quorvane::commands {

// list_tags, create_tag, update_tag, delete_tag, add_tag_to_media, remove_tag_from_media.
// Every change announces "library:changed" with reason "tag" once the store has it.
void register_tag_commands(Dispatcher& dispatcher);

}  // namespace quorvane::commands
