#include "secrets/secret_settings.hpp"

#include "core/settings.hpp"
#include "secrets/keyring.hpp"

namespace quorvane::secrets {
namespace {

core::CoreError keyring_error(std::string message) { return core::CoreError::io(std::move(message)); }

}  // namespace

core::CoreResult<std::optional<std::string>> read_setting_secret(core::Store& store, std::string_view key) {
  auto held = read_secret(key);
  if (!held) return core::core_fail(keyring_error(held.error()));
  auto row = core::get_meta(store, key);
  if (!row) return core::core_fail(row.error());
  if (!*row) return *held;
  // The keyring's value wins over an old row; the row goes either way.
  if (!*held) {
    if (auto stored = write_secret(key, **row); !stored) return core::core_fail(keyring_error(stored.error()));
    held = std::optional<std::string>(**row);
  }
  if (auto cleared = core::delete_meta(store, key); !cleared) return core::core_fail(cleared.error());
  return *held;
}

core::CoreStatus write_setting_secret(core::Store& store, std::string_view key, std::string_view value) {
  if (auto stored = write_secret(key, value); !stored) return core::core_fail(keyring_error(stored.error()));
  return core::delete_meta(store, key);
}

core::CoreStatus remove_setting_secret(core::Store& store, std::string_view key) {
  if (auto removed = remove_secret(key); !removed) return core::core_fail(keyring_error(removed.error()));
  return core::delete_meta(store, key);
}

}  // namespace quorvane::secrets
