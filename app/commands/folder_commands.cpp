#include "commands/folder_commands.hpp"

#include <sys/stat.h>

#include <string>

#include "commands/replies.hpp"
#include "library/library_relocation.hpp"

namespace quorvane::commands {

namespace fs = std::filesystem;

namespace {

struct MediaRootArgs {
  std::string path;
};
const auto& record_reader(std::type_identity<MediaRootArgs>) {
  static const auto reader = RecordReader<MediaRootArgs>("MediaRootArgs").field("path", &MediaRootArgs::path);
  return reader;
}

Reply set_media_root(CommandContext& ctx, core::Store& store, const MediaRootArgs& args) {
  // On success the body has already asked the application to exit; the next launch opens the
  // library at its new place.
  return null_or_text(library::set_media_root(ctx.app(), store, args.path));
}

Reply reveal_extension(CommandContext&) {
  return null_or_text(reveal_extension_folder(build_time_extension_folder(), library::default_reveal_programs()));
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
  dispatcher.add_blocking("set_media_root", on_store(set_media_root));
  dispatcher.add("reveal_extension_folder", reveal_extension);
}

}  // namespace quorvane::commands
