#include "secrets/keyring.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "runtime/log.hpp"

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

// A failure of the conversation with the keyring rather than the keyring's answer: the daemon
// went away, or a new one does not know the old one's session and objects.
bool lost_the_keyring(const GError* error) {
  return error != nullptr && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                              g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT));
}

// libsecret keeps one service object, bound to the daemon it first reached, for the whole
// process; after the keyring daemon restarts, every call on it fails ("The name :1.1 was not
// provided by any .service files") while the new daemon answers. So a call that fails that way
// drops it and is made once more on a fresh one. Calls take turns, so none runs on a service
// object being dropped.
template <class Call>
auto call_keyring(std::string_view what, std::string_view key, GError** error, Call call) {
  static std::mutex turns;
  std::lock_guard lock(turns);
  auto result = call(error);
  if (lost_the_keyring(*error)) {
    const std::string lost = (*error)->message ? (*error)->message : "";
    g_clear_error(error);
    secret_service_disconnect();
    result = call(error);
    // Only a reconnection that worked is news; a failure goes to the caller as ever.
    if (*error == nullptr) {
      logging::log(logging::Area::App, "the desktop keyring answered to {} `{}` once reconnected ({})", what, key, lost);
    }
  }
  return result;
}

}  // namespace

Result<std::optional<std::string>> read_secret(std::string_view key) {
  if (!session_bus_present()) return fail(no_bus_failure("read", key));
  std::string name(key);
  GError* error = nullptr;
  gchar* value = call_keyring("read", key, &error, [&](GError** out) {
    return secret_password_lookup_sync(schema(), nullptr, out, "application", kApplication, "key", name.c_str(),
                                       nullptr);
  });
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
  gboolean stored = call_keyring("store", key, &error, [&](GError** out) {
    return secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr, out,
                                      "application", kApplication, "key", name.c_str(), nullptr);
  });
  if (error || !stored) return fail(keyring_failure("store", key, error));
  return {};
}

Status remove_secret(std::string_view key) {
  if (!session_bus_present()) return fail(no_bus_failure("remove", key));
  std::string name(key);
  GError* error = nullptr;
  call_keyring("remove", key, &error, [&](GError** out) {
    return secret_password_clear_sync(schema(), nullptr, out, "application", kApplication, "key", name.c_str(),
                                      nullptr);
  });
  if (error) return fail(keyring_failure("remove", key, error));
  return {};
}

}  // namespace quorvane::secrets
