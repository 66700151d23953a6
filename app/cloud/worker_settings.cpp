/*
 * Loads the share settings as one record, either to return its Worker token or to replace its
 * three Worker fields and save it, and reports store errors as SettingsFailed.
 */
#include "cloud/worker_settings.hpp"

#include "share/share_settings.hpp"

namespace quorvane::cloud {

ProvisionResult<std::string> read_saved_worker_token(core::Store& store) {
  auto settings = share::load_share_settings(store);
  if (!settings) return std::unexpected(ProvisionError::settings_failed(settings.error().text()));
  return settings->workerToken;
}

ProvisionResult<void> persist_worker_settings(core::Store& store, std::string_view worker_url, std::string_view token,
                                              std::string_view public_base_url) {
  // The save takes a whole record, so it must start from the loaded one; a fresh record would hand
  // over defaults for the other settings.
  auto settings = share::load_share_settings(store);
  if (!settings) return std::unexpected(ProvisionError::settings_failed(settings.error().text()));
  settings->workerUrl = std::string(worker_url);
  settings->workerToken = std::string(token);
  settings->r2PublicBaseUrl = std::string(public_base_url);
  if (auto stored = share::store_share_settings(store, *settings); !stored) {
    return std::unexpected(ProvisionError::settings_failed(stored.error().text()));
  }
  return {};
}

}  // namespace quorvane::cloud
