#include "commands/folder_commands.hpp"

#include <sys/stat.h>

#include <string>

#include "commands/command_state.hpp"
#include "core/app_state.hpp"
#include "library/library_relocation.hpp"

namespace quorvane::commands {

namespace fs = std::filesystem;

namespace {

Reply set_media_root(CommandContext& ctx) {
  auto path = ctx.required<std::string>("path");
  if (!path) return fail(path.error());
  auto state = ctx.state<core::AppState>();
  if (!state) return fail(state.error());
  // On success the body has already asked the application to exit; the next launch opens the
  // library at its new place.
  if (auto moved = library::set_media_root(ctx.app(), *(*state)->store, *path); !moved) return fail(moved.error());
  return nullptr;
}

}  // namespace

fs::path build_time_extension_folder() {
  // This file lies at <project root>/app/commands/; the compiler records its absolute path.
  return fs::path(__FILE__).parent_path().parent_path().parent_path() / "extension";
}

Status reveal_extension_folder(const fs::path& folder, const library::RevealPrograms& programs) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return fail("the extension folder isn't available in this build");
  return library::reveal_in_file_manager(folder, programs);
}

void register_folder_commands(Dispatcher& dispatcher) {
  dispatcher.add_blocking("set_media_root", set_media_root);
  dispatcher.add("reveal_extension_folder", [](CommandContext&) -> Reply {
    if (auto shown = reveal_extension_folder(build_time_extension_folder(), library::default_reveal_programs());
        !shown) {
      return fail(shown.error());
    }
    return nullptr;
  });
}

}  // namespace quorvane::commands
