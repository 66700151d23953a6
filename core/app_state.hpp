#pragma once
// The managed application state every command and background task reaches the library through.
#include <filesystem>
#include <memory>

#include "core/store.hpp"

namespace quorvane::core {

struct AppState {
  std::shared_ptr<Store> store;
  std::filesystem::path db_path;  // app.db in the application data folder
};

}  // namespace quorvane::core
