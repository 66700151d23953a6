#include "share/share_settings.hpp"

#include <utility>
#include <vector>

#include "core/settings.hpp"
#include "secrets/keyring.hpp"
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

namespace {

// The secrets go first; each one replaced is remembered, so a later failure puts it back and a
// failed save never pairs new settings with old secrets (or the reverse). With `marker_keeps`,
// a secret given as the marker is left as it is.
core::CoreStatus store_settings(core::Store& store, const Settings& settings, bool marker_keeps) {
  std::vector<std::pair<std::string_view, std::optional<std::string>>> replaced;
  auto put_back = [&replaced] {
    for (const auto& [key, old] : replaced) {
      if (old) (void)secrets::write_secret(key, *old);
      else (void)secrets::remove_secret(key);
    }
  };
  std::vector<std::pair<std::string_view, std::string>> plain;
  std::vector<std::string_view> secret_rows;
  for (const auto& field : kShareSettingFields) {
    const std::string& value = settings.*field.member;
    if (!field.secret) {
      plain.emplace_back(field.key, value);
      continue;
    }
    if (marker_keeps && (value == kStoredSecretMarker || value == secrets::kUnreadableSecretMarker)) continue;
    secret_rows.push_back(field.key);
    auto old = secrets::read_secret(field.key);
    if (old && *old == value) continue;
    if (auto written = secrets::write_secret(field.key, value); !written) {
      put_back();
      return core::core_fail(core::CoreError::io(written.error()));
    }
    if (old) replaced.emplace_back(field.key, std::move(*old));
  }
  // The plain values and the removal of secrets left as rows by an older version: one transaction.
  if (auto stored = core::store_meta_values(store, plain, secret_rows); !stored) {
    put_back();
    return stored;
  }
  return {};
}

}  // namespace

core::CoreStatus store_share_settings(core::Store& store, const Settings& settings) {
  return store_settings(store, settings, false);
}

core::CoreResult<Settings> load_settings_for_page(core::Store& store) {
  Settings settings;
  for (const auto& field : kShareSettingFields) {
    auto value = read_share_setting(store, field.key);
    if (!value && !(field.secret && value.error().kind() == core::CoreError::Kind::Io)) {
      return core::core_fail(value.error());
    }
    std::string text = value ? value->value_or("") : std::string(secrets::kUnreadableSecretMarker);
    if (field.secret && value && !text.empty()) text = std::string(kStoredSecretMarker);
    settings.*field.member = std::move(text);
  }
  return settings;
}

core::CoreStatus store_settings_from_page(core::Store& store, const Settings& settings) {
  return store_settings(store, settings, true);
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
