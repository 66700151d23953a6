// The record shortcut through the desktop portal's GlobalShortcuts interface, against a small
// fake portal on a private session bus that starts no services (tests/support/with-session-bus, the
// ctest entry desktop_portal_shortcut):
// no portal, no binding; with one, the session is created, the shortcut bound with its
// preferred keys, and each Activated signal of that session, and only of that one, is a press.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/portal_shortcut.hpp"
#include "support/time_scale.hpp"

namespace quorvane::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="BindShortcuts">
      <arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

// The portal's side: answers each call with its Request path, then sends the Response there.
class FakePortal {
 public:
  FakePortal() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [this] { return ready_; });
  }
  ~FakePortal() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() const { return owned_; }
  std::string session() {
    std::lock_guard lock(mutex_);
    return session_;
  }
  std::vector<std::string> bound_triggers() {
    std::lock_guard lock(mutex_);
    return triggers_;
  }
  // Sends Activated for a session, from the portal's thread.
  void activate(const std::string& session, const std::string& id) {
    struct Call {
      FakePortal* self;
      std::string session, id;
    };
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* call = static_cast<Call*>(data);
          g_dbus_connection_emit_signal(call->self->connection_, nullptr, "/org/freedesktop/portal/desktop",
                                        "org.freedesktop.portal.GlobalShortcuts", "Activated",
                                        g_variant_new("(ost@a{sv})", call->session.c_str(), call->id.c_str(),
                                                      guint64{0}, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                        nullptr);
          g_dbus_connection_flush_sync(call->self->connection_, nullptr, nullptr);
          return G_SOURCE_REMOVE;
        },
        new Call{this, session, id}, [](gpointer data) { delete static_cast<Call*>(data); });
  }

 private:
  static std::string sender_part(const gchar* sender) {
    std::string out = sender;
    if (!out.empty() && out.front() == ':') out.erase(0, 1);
    for (char& c : out) c = c == '.' ? '_' : c;
    return out;
  }

  static void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user) {
    auto* self = static_cast<FakePortal*>(user);
    GVariant* options = g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    const std::string request = "/org/freedesktop/portal/desktop/request/" + sender_part(sender) + "/" + token;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (std::string_view(method) == "CreateSession") {
      const gchar* session_token = "s";
      g_variant_lookup(options, "session_handle_token", "&s", &session_token);
      const std::string session =
          "/org/freedesktop/portal/desktop/session/" + sender_part(sender) + "/" + session_token;
      {
        std::lock_guard lock(self->mutex_);
        self->session_ = session;
      }
      g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
    } else {
      GVariant* shortcuts = g_variant_get_child_value(parameters, 1);
      GVariantIter iter;
      g_variant_iter_init(&iter, shortcuts);
      const gchar* id = nullptr;
      GVariant* props = nullptr;
      while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
        const gchar* trigger = "";
        g_variant_lookup(props, "preferred_trigger", "&s", &trigger);
        std::lock_guard lock(self->mutex_);
        self->triggers_.push_back(std::string(id) + " " + trigger);
        g_variant_unref(props);
      }
      g_variant_unref(shortcuts);
    }
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    g_dbus_connection_emit_signal(connection, sender, request.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", 0u, g_variant_builder_end(&results)), nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                               gpointer) {
    return g_variant_new_uint32(1);
  }

  void run() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    connection_ = address ? g_dbus_connection_new_for_address_sync(
                                address,
                                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                nullptr, nullptr, nullptr)
                          : nullptr;
    g_free(address);
    if (connection_) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
      g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      if (reply) {
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        owned_ = code == 1;
        g_variant_unref(reply);
      }
    }
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    ready_cv_.notify_all();
    g_main_loop_run(loop_);
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::atomic<bool> owned_{false};
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::string session_;
  std::vector<std::string> triggers_;
};

// Turns this thread's main context (where the binding's answers arrive) until `done` holds.
bool turn_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + quorvane::testing::scaled(10s);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(PortalShortcut, BindsThroughTheGlobalShortcutsPortalAndReportsItsPresses) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run through tests/support/with-session-bus)";
  auto none = PortalShortcut::bind([] {});
  ASSERT_FALSE(none) << "no portal on the bus yet";
  EXPECT_EQ(none.error(), "the desktop's portal offers no global shortcuts");

  FakePortal portal;
  ASSERT_TRUE(portal.owned());
  int presses = 0;
  auto bound = PortalShortcut::bind([&] { ++presses; });
  ASSERT_TRUE(bound) << bound.error();
  ASSERT_TRUE(turn_until([&] { return (*bound)->bound(); })) << "the portal's answers came";
  EXPECT_EQ(portal.bound_triggers(), std::vector<std::string>{"record SUPER+SHIFT+r"});

  portal.activate(portal.session(), "record");
  EXPECT_TRUE(turn_until([&] { return presses == 1; }));
  portal.activate("/org/freedesktop/portal/desktop/session/other/x", "record");
  portal.activate(portal.session(), "something-else");
  portal.activate(portal.session(), "record");
  EXPECT_TRUE(turn_until([&] { return presses >= 2; }));
  // The signals arrive in the order sent: once the last is in, nothing else is on its way.
  const auto settle = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < settle) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(presses, 2) << "another session's or shortcut's activation is no press";
}

}  // namespace
}  // namespace quorvane::desktop
