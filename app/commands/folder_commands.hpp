#pragma once
// The two commands that act on a folder rather than an item: moving the library folder, and
// showing the browser extension's folder.
#include <filesystem>

#include "commands/dispatcher.hpp"
#include "library/file_reveal.hpp"
#include "runtime/result.hpp"

namespace quorvane::commands {

// set_media_root (on the blocking pool: it moves every file of the library) and
// reveal_extension_folder.
void register_folder_commands(Dispatcher& dispatcher);

// "extension" in the project root recorded when this program was built. No Linux build installs
// resources beside the program, so this is the one place the extension can be.
std::filesystem::path build_time_extension_folder();

// Shows the folder in the file manager; "the extension folder isn't available in this build"
// when nothing is there, "couldn't open the file manager: {}" when no program could be started
// or none opened the folder.
Status reveal_extension_folder(const std::filesystem::path& folder, const library::RevealPrograms& programs);

}  // namespace quorvane::commands
