#include "secrets/keyring.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

namespace quorvane::secrets {
namespace {

// Items are found by application and key; the schema name keeps them apart from other programs'.
const SecretSchema* schema() {
  static const SecretSchema value = {
      "org.quorvane.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &value;
}

constexpr const char* kApplication = "quorvane";

// Takes the GError and gives the keyring's words with ours in front.
std::string keyring_failure(std::string_view what, std::string_view key, GError* error) {
  std::string reason = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return fmt::format("the desktop keyring could not {} `{}`: {}", what, key, reason);
}

}  // namespace

Result<std::optional<std::string>> read_secret(std::string_view key) {
  std::string name(key);
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "application", kApplication, "key",
                                             name.c_str(), nullptr);
  if (error) return fail(keyring_failure("read", key, error));
  if (!value) return std::optional<std::string>();
  std::string out(value);
  secret_password_free(value);  // wipes the copy libsecret made
  return std::optional<std::string>(std::move(out));
}

Status write_secret(std::string_view key, std::string_view value) {
  std::string name(key);
  std::string text(value);
  std::string label = fmt::format("quorvane: {}", key);
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                                               nullptr, &error, "application", kApplication, "key", name.c_str(),
                                               nullptr);
  if (error || !stored) return fail(keyring_failure("store", key, error));
  return {};
}

Status remove_secret(std::string_view key) {
  std::string name(key);
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "application", kApplication, "key", name.c_str(), nullptr);
  if (error) return fail(keyring_failure("remove", key, error));
  return {};
}

}  // namespace quorvane::secrets
