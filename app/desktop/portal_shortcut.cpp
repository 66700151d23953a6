#include "desktop/portal_shortcut.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string_view>

#include <fmt/format.h>

#include "commands/screen_portal.hpp"
#include "runtime/log.hpp"

namespace quorvane::desktop {

namespace {

using logging::Area;

using commands::kPortal;
using commands::kPortalPath;
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kShortcutId = "record";
constexpr int kCallTimeoutMs = 30000;

std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

std::string next_token() {
  static std::atomic<unsigned> counter{0};
  return fmt::format("quorvane{}_{}", ::getpid(), ++counter);
}

// The path of the Request object a call with this token answers on.
std::string request_path(GDBusConnection* connection, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(connection);
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  std::ranges::replace(sender, '.', '_');
  return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
}

}  // namespace

struct PortalShortcut::State {
  GDBusConnection* connection = nullptr;
  std::function<void()> on_press;
  std::string session_handle;
  guint request_subscription = 0;
  guint activated_subscription = 0;
  std::atomic<bool> bound{false};

  ~State() {
    if (!connection) return;
    if (request_subscription) g_dbus_connection_signal_unsubscribe(connection, request_subscription);
    if (activated_subscription) g_dbus_connection_signal_unsubscribe(connection, activated_subscription);
    if (!session_handle.empty()) {
      g_dbus_connection_call(connection, kPortal, session_handle.c_str(), "org.freedesktop.portal.Session", "Close",
                             nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    g_object_unref(connection);
  }

  // Calls a method whose answer comes as the Response of the Request named by a fresh token;
  // `then` gets the response code and its results (a{sv}).
  void request(const char* method, GVariant* (*arguments)(State&, GVariant* options),
               void (*then)(State&, std::uint32_t code, GVariant* results)) {
    const std::string token = next_token();
    const std::string path = request_path(connection, token);
    struct Pending {
      State* state;
      void (*then)(State&, std::uint32_t, GVariant*);
    };
    if (request_subscription) g_dbus_connection_signal_unsubscribe(connection, request_subscription);
    // Subscribed before the call, so a quick answer is not missed.
    request_subscription = g_dbus_connection_signal_subscribe(
        connection, nullptr, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer user) {
          const Pending pending = *static_cast<Pending*>(user);
          std::uint32_t code = 2;
          GVariant* results = nullptr;
          g_variant_get(parameters, "(u@a{sv})", &code, &results);
          State& state = *pending.state;
          g_dbus_connection_signal_unsubscribe(state.connection, state.request_subscription);
          state.request_subscription = 0;  // frees what `user` points to
          pending.then(state, code, results);
          g_variant_unref(results);
        },
        new Pending{this, then}, [](gpointer p) { delete static_cast<Pending*>(p); });
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    if (std::string_view(method) == "CreateSession") {
      g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(next_token().c_str()));
    }
    g_dbus_connection_call(
        connection, kPortal, kPortalPath, kShortcuts, method, arguments(*this, g_variant_builder_end(&options)),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer name) {
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) {
            g_variant_unref(reply);
          } else {
            logging::log(Area::App, "record shortcut: the GlobalShortcuts portal refused {}: {}",
                         static_cast<const char*>(name), take_error(error));
          }
        },
        const_cast<char*>(method));
  }

  static GVariant* create_arguments(State&, GVariant* options) { return g_variant_new("(@a{sv})", options); }

  static GVariant* bind_arguments(State& state, GVariant* options) {
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string("Open the recording popover"));
    g_variant_builder_add(&properties, "{sv}", "preferred_trigger", g_variant_new_string("SUPER+SHIFT+r"));
    g_variant_builder_add(&shortcuts, "(s@a{sv})", kShortcutId, g_variant_builder_end(&properties));
    return g_variant_new("(o@a(sa{sv})s@a{sv})", state.session_handle.c_str(), g_variant_builder_end(&shortcuts), "",
                         options);
  }

  static void on_created(State& state, std::uint32_t code, GVariant* results) {
    const gchar* handle = nullptr;
    if (code != 0 || !g_variant_lookup(results, "session_handle", "&s", &handle) || handle == nullptr) {
      logging::log(Area::App, "record shortcut: the GlobalShortcuts portal made no session (response {})", code);
      return;
    }
    state.session_handle = handle;
    state.activated_subscription = g_dbus_connection_signal_subscribe(
        // The session is the signal's first argument, an object path, which a match rule's arg0
        // does not compare: it is checked here.
        state.connection, nullptr, kShortcuts, "Activated", kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer user) {
          const gchar* session = nullptr;
          const gchar* id = nullptr;
          guint64 timestamp = 0;
          GVariant* options = nullptr;
          g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, &timestamp, &options);
          if (options) g_variant_unref(options);
          auto* self = static_cast<State*>(user);
          if (session == nullptr || self->session_handle != session) return;
          if (id != nullptr && std::string_view(id) == kShortcutId && self->on_press) self->on_press();
        },
        &state, nullptr);
    state.request("BindShortcuts", bind_arguments, on_bound);
  }

  static void on_bound(State& state, std::uint32_t code, GVariant*) {
    if (code != 0) {
      logging::log(Area::App, "record shortcut: the desktop did not bind it (response {})", code);
      return;
    }
    state.bound = true;
    logging::log(Area::App, "record shortcut: bound through the GlobalShortcuts portal");
  }
};

std::uint32_t portal_shortcuts_version() { return commands::portal_property(kShortcuts, "version"); }

Result<std::unique_ptr<PortalShortcut>> PortalShortcut::bind(std::function<void()> on_press) {
  if (portal_shortcuts_version() == 0) return fail("the desktop's portal offers no global shortcuts");
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!connection) return fail(fmt::format("the session bus cannot be reached: {}", take_error(error)));
  std::unique_ptr<PortalShortcut> out(new PortalShortcut());
  out->state_ = std::make_shared<State>();
  out->state_->connection = connection;
  out->state_->on_press = std::move(on_press);
  out->state_->request("CreateSession", State::create_arguments, State::on_created);
  return out;
}

PortalShortcut::~PortalShortcut() = default;

bool PortalShortcut::bound() const { return state_ && state_->bound; }

}  // namespace quorvane::desktop
