#include "share/share_settings.hpp"

#include "core/settings.hpp"
#include "secrets/secret_settings.hpp"

namespace quorvane::share {

bool is_secret_setting(std::string_view key) {
  for (const auto& field : kShareSettingFields) {
    if (field.key == key) return field.secret;
  }
  return false;
}

core::CoreResult<std::optional<std::string>> read_share_setting(core::Store& store, std::string_view key) {
  if (is_secret_setting(key)) return secrets::read_setting_secret(store, key);
  return core::get_meta(store, key);
}

core::CoreStatus write_share_setting(core::Store& store, std::string_view key, std::string_view value) {
  if (!is_secret_setting(key)) return core::set_meta(store, key, value);
  return secrets::write_setting_secret(store, key, value);
}

core::CoreResult<Settings> load_share_settings(core::Store& store) {
  Settings settings;
  for (const auto& field : kShareSettingFields) {
    auto value = read_share_setting(store, field.key);
    if (!value) return core::core_fail(value.error());
    settings.*field.member = value->value_or("");
  }
  return settings;
}

core::CoreStatus store_share_settings(core::Store& store, const Settings& settings) {
  for (const auto& field : kShareSettingFields) {
    if (auto written = write_share_setting(store, field.key, settings.*field.member); !written) return written;
  }
  return {};
}

core::CoreResult<Settings> load_settings_for_page(core::Store& store) {
  Settings settings;
  for (const auto& field : kShareSettingFields) {
    auto value = read_share_setting(store, field.key);
    if (!value && !(field.secret && value.error().kind() == core::CoreError::Kind::Io)) {
      return core::core_fail(value.error());
    }
    std::string text = value ? value->value_or("") : "";
    if (field.secret && !text.empty()) text = std::string(kStoredSecretMarker);
    settings.*field.member = std::move(text);
  }
  return settings;
}

core::CoreStatus store_settings_from_page(core::Store& store, const Settings& settings) {
  for (const auto& field : kShareSettingFields) {
    if (field.secret && settings.*field.member == kStoredSecretMarker) continue;
    if (auto written = write_share_setting(store, field.key, settings.*field.member); !written) return written;
  }
  return {};
}

core::CoreStatus move_share_secrets_to_keyring(core::Store& store) {
  for (const auto& field : kShareSettingFields) {
    if (!field.secret) continue;
    auto row = core::get_meta(store, field.key);
    if (!row) return core::core_fail(row.error());
    if (!*row) continue;
    if (auto moved = secrets::read_setting_secret(store, field.key); !moved) return core::core_fail(moved.error());
  }
  return {};
}

}  // namespace quorvane::share
