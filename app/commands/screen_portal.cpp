#include "commands/screen_portal.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <mutex>

namespace quorvane::commands {

std::uint32_t portal_property(const char* interface, const char* name) {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!connection) {
    if (error) g_error_free(error);
    return 0;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      connection, kPortal, kPortalPath,
      "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  g_object_unref(connection);
  if (!reply) return 0;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const std::uint32_t version = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : 0;
  g_variant_unref(value);
  g_variant_unref(reply);
  return version;
}

namespace {
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
}  // namespace

std::uint32_t portal_screencast_version() { return portal_property(kScreenCast, "version"); }

std::uint32_t portal_screencast_source_types() { return portal_property(kScreenCast, "AvailableSourceTypes"); }

bool wayland_session() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return wayland && *wayland;
}

bool wayland_screen_portal() {
  static std::once_flag once;
  static bool answer = false;
  std::call_once(once, [] {
    answer = wayland_session() && portal_screencast_version() > 0;
  });
  return answer;
}

std::string no_screen_cast_portal_reason(bool display_is_xwayland) {
  std::string reason =
      "screen recording on Wayland needs the desktop's screen-cast portal (org.freedesktop.portal.ScreenCast), and "
      "this session has none";
  if (display_is_xwayland) reason += " (the X server here is XWayland, which shows none of the Wayland windows)";
  return reason +
         ": install xdg-desktop-portal with the back end of your desktop (xdg-desktop-portal-gnome, -kde or -wlr), "
         "then start quorvane again";
}

}  // namespace quorvane::commands
