#pragma once
// The managed application state every command and background task reaches the library through.
#include <filesystem>
#include <memory>
#include <optional>

#include "core/database_damage.hpp"
#include "core/store.hpp"

namespace quorvane::core {

struct AppState {
  std::shared_ptr<Store> store;
  std::filesystem::path db_path;  // app.db in the application data folder
  // The library folder media_root.txt names, when it was missing at start (new items go to the
  // store's folder until it returns); the page tells the user.
  std::optional<std::filesystem::path> missing_media_root;
  // A repair of a damaged library this start put in place: the page tells what it recovered.
  std::optional<InstalledRepair> repaired;
};

}  // namespace quorvane::core
