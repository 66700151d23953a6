#include "secrets/keyring.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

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
std::string keyring_failure(std::string_view what, std::string_view key, std::string_view reason) {
  return fmt::format("the desktop keyring could not {} `{}`: {}", what, key, reason);
}

std::string keyring_failure(std::string_view what, std::string_view key, GError* error) {
  std::string reason = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return keyring_failure(what, key, reason);
}

// Without a session bus GLib would autolaunch one (and the bus a keyring daemon) that outlive
// this process; the keyring is unavailable instead. The bus is named by DBUS_SESSION_BUS_ADDRESS
// or is the user bus at $XDG_RUNTIME_DIR/bus.
bool session_bus_present() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir == nullptr || *runtime_dir == '\0') return false;
  struct stat info {};
  const std::string socket = std::string(runtime_dir) + "/bus";
  return ::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

constexpr std::string_view kNoSessionBus = "no D-Bus session bus is running";

std::string no_bus_failure(std::string_view what, std::string_view key) { return keyring_failure(what, key, kNoSessionBus); }

}  // namespace

Result<std::optional<std::string>> read_secret(std::string_view key) {
  if (!session_bus_present()) return fail(no_bus_failure("read", key));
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
  if (!session_bus_present()) return fail(no_bus_failure("store", key));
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
  if (!session_bus_present()) return fail(no_bus_failure("remove", key));
  std::string name(key);
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "application", kApplication, "key", name.c_str(), nullptr);
  if (error) return fail(keyring_failure("remove", key, error));
  return {};
}

}  // namespace quorvane::secrets
