#include "capture/portal_screencast.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "commands/screen_portal.hpp"
#include "runtime/log.hpp"

namespace quorvane::capture {

namespace {

using logging::Area;

using commands::kPortal;
using commands::kPortalPath;
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";

// Short calls (not Start, which waits for the person) get this long.
constexpr int kCallTimeoutMs = 30000;

std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

template <class T, void (*Free)(T*)>
struct GPtr {
  T* p = nullptr;
  ~GPtr() {
    if (p) Free(p);
  }
};
void unref_variant(GVariant* v) { g_variant_unref(v); }
using VariantPtr = GPtr<GVariant, unref_variant>;

std::uint32_t next_token() {
  static std::atomic<std::uint32_t> counter{0};
  return ++counter;
}

}  // namespace

// A private connection to the session bus and a main context of its own, so the portal's
// Response signals are delivered here, on the calling thread, whatever the rest of the process
// runs.
struct PortalScreenCast::Bus {
  GMainContext* context = nullptr;
  GDBusConnection* connection = nullptr;
  std::string sender;  // the unique name as the portal spells it in request paths
  // The watcher of the desktop's close: it turns the context until `stopping`.
  std::atomic<bool> stopping{false};
  guint closed_subscription = 0;
  std::function<void()> closed;

  ~Bus() {
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (context) g_main_context_unref(context);
  }

  static Result<std::unique_ptr<Bus>> open() {
    auto bus = std::make_unique<Bus>();
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return fail(fmt::format("the session bus cannot be found: {}", take_error(error)));
    bus->context = g_main_context_new();
    g_main_context_push_thread_default(bus->context);
    bus->connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_main_context_pop_thread_default(bus->context);
    g_free(address);
    if (!bus->connection) return fail(fmt::format("the session bus cannot be reached: {}", take_error(error)));
    g_dbus_connection_set_exit_on_close(bus->connection, FALSE);
    std::string name = g_dbus_connection_get_unique_name(bus->connection);
    if (!name.empty() && name.front() == ':') name.erase(0, 1);
    std::ranges::replace(name, '.', '_');
    bus->sender = std::move(name);
    return bus;
  }

  struct Answer {
    std::uint32_t code = 2;
    GVariant* results = nullptr;  // a{sv}, owned by the caller
  };

  // Calls a ScreenCast method whose answer is a Request's Response signal, and waits for it:
  // without `limit`, as long as it takes (the dialog); with one, until that much time passed on
  // `clock` (kPortalNoAnswer).
  Result<Answer> request(const char* method, GVariant* (*arguments)(void*, GVariant* options), void* data,
                         GVariantBuilder* options, Clock& clock, std::optional<Clock::duration> limit) {
    const std::string token = fmt::format("quorvane{}_{}", ::getpid(), next_token());
    const std::string path = fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));

    struct Waiting {
      bool done = false;
      Answer answer;
    } waiting;
    g_main_context_push_thread_default(context);
    // Subscribed before the call, so a quick answer cannot be missed.
    // The sender is left open: the portal answers from its unique name, and the path is ours.
    const guint subscription = g_dbus_connection_signal_subscribe(
        connection, nullptr, kRequest, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer user) {
          auto* w = static_cast<Waiting*>(user);
          if (w->done) return;
          g_variant_get(parameters, "(u@a{sv})", &w->answer.code, &w->answer.results);
          w->done = true;
        },
        &waiting, nullptr);

    GError* error = nullptr;
    VariantPtr reply{g_dbus_connection_call_sync(connection, kPortal, kPortalPath, kScreenCast, method,
                                                 arguments(data, g_variant_builder_end(options)), G_VARIANT_TYPE("(o)"),
                                                 G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error)};
    Result<Answer> out = fail("");
    if (!reply.p) {
      out = fail(fmt::format("the screen-cast portal refused {}: {}", method, take_error(error)));
    } else {
      // The time-out is a timer of the clock that wakes this loop; it outlives the wait when its
      // callback is running as the wait ends, so it owns what it touches.
      struct Expiry {
        std::atomic<bool> passed{false};
        GMainContext* context;
        explicit Expiry(GMainContext* c) : context(g_main_context_ref(c)) {}
        ~Expiry() { g_main_context_unref(context); }
        Expiry(const Expiry&) = delete;
        Expiry& operator=(const Expiry&) = delete;
      };
      auto expiry = std::make_shared<Expiry>(context);
      std::optional<TimerId> timer;
      if (limit) {
        timer = clock.schedule_after(*limit, [expiry] {
          expiry->passed = true;
          g_main_context_wakeup(expiry->context);
        });
      }
      while (!waiting.done && !g_dbus_connection_is_closed(connection) && !expiry->passed.load()) {
        g_main_context_iteration(context, TRUE);
      }
      if (timer) clock.cancel(*timer);
      if (waiting.done) {
        out = waiting.answer;
      } else if (expiry->passed.load()) {
        logging::log(Area::App, "screen-cast portal: no answer to {} within {} s", method,
                     std::chrono::duration_cast<std::chrono::seconds>(*limit).count());
        out = fail(std::string(kPortalNoAnswer));
      } else {
        out = fail(fmt::format("the screen-cast portal did not answer {}", method));
      }
    }
    g_dbus_connection_signal_unsubscribe(connection, subscription);
    g_main_context_pop_thread_default(context);
    return out;
  }
};

namespace {

// The argument lists of the three request calls; `data` is the session handle.
GVariant* session_only(void* data, GVariant* options) {
  return g_variant_new("(o@a{sv})", static_cast<const char*>(data), options);
}
GVariant* options_only(void*, GVariant* options) { return g_variant_new("(@a{sv})", options); }
GVariant* start_arguments(void* data, GVariant* options) {
  return g_variant_new("(os@a{sv})", static_cast<const char*>(data), "", options);
}

std::optional<std::string> string_member(GVariant* dict, const char* key) {
  const gchar* value = nullptr;
  if (dict && g_variant_lookup(dict, key, "&s", &value) && value) return std::string(value);
  return std::nullopt;
}

std::uint32_t available_cursor_modes(GDBusConnection* connection) {
  VariantPtr reply{g_dbus_connection_call_sync(connection, kPortal, kPortalPath, "org.freedesktop.DBus.Properties",
                                               "Get", g_variant_new("(ss)", kScreenCast, "AvailableCursorModes"),
                                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                               nullptr)};
  if (!reply.p) return 0;
  GVariant* inner = nullptr;
  g_variant_get(reply.p, "(v)", &inner);
  VariantPtr value{inner};
  return g_variant_is_of_type(value.p, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value.p) : 0;
}

// What a Response code other than success means to the person.
std::string refusal(const char* step, std::uint32_t code) {
  if (code == 1) return std::string(kScreenPermissionNeeded);
  return fmt::format("the screen-cast portal could not {} (response {})", step, code);
}

}  // namespace

Result<std::unique_ptr<PortalScreenCast>> PortalScreenCast::start(const PortalRequest& request) {
  auto bus = Bus::open();
  if (!bus) return fail(bus.error());
  std::unique_ptr<PortalScreenCast> cast(new PortalScreenCast());
  cast->bus_ = std::move(*bus);
  Bus& b = *cast->bus_;
  static RealClock steady;
  Clock& clock = request.clock ? *request.clock : steady;
  const std::optional<Clock::duration> short_wait = kPortalAnswerLimit;

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "session_handle_token",
                        g_variant_new_string(fmt::format("quorvane{}", next_token()).c_str()));
  auto created = b.request("CreateSession", options_only, nullptr, &options, clock, short_wait);
  if (!created) return fail(created.error());
  VariantPtr created_results{created->results};
  if (created->code != 0) return fail(refusal("create a session", created->code));
  auto handle = string_member(created_results.p, "session_handle");
  if (!handle) return fail("the screen-cast portal created a session without a handle");
  cast->session_handle_ = *handle;

  std::uint32_t cursor = static_cast<std::uint32_t>(request.cursor);
  if ((available_cursor_modes(b.connection) & cursor) == 0) cursor = static_cast<std::uint32_t>(PortalCursor::Hidden);
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(static_cast<std::uint32_t>(request.source)));
  g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(cursor));
  // 2: the choice is kept until it is revoked, so the person chooses once.
  bool restoring = false;
  if (commands::portal_screencast_version() >= 4) {
    g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(2));
    if (request.restore_token && !request.restore_token->empty()) {
      g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(request.restore_token->c_str()));
      restoring = true;
    }
  }
  auto selected = b.request("SelectSources", session_only, cast->session_handle_.data(), &options, clock, short_wait);
  if (!selected) return fail(selected.error());
  VariantPtr selected_results{selected->results};
  // A kept choice the portal cannot restore (the window is gone, the token revoked) fails the call
  // without asking anyone: the caller asks afresh.
  if (selected->code == 2 && restoring) return fail(std::string(kPortalKeptChoiceFailed));
  if (selected->code != 0) return fail(refusal("select the sources", selected->code));

  // The dialog: no limit but the portal's own. A kept choice shows none, so its Start is limited
  // like any other call.
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  auto started = b.request("Start", start_arguments, cast->session_handle_.data(), &options, clock,
                           restoring ? short_wait : std::nullopt);
  if (!started) return fail(started.error());
  VariantPtr started_results{started->results};
  if (started->code == 2 && restoring) return fail(std::string(kPortalKeptChoiceFailed));
  if (started->code != 0) return fail(refusal("start the stream", started->code));
  cast->restore_token_ = string_member(started_results.p, "restore_token");

  GVariant* streams = started_results.p ? g_variant_lookup_value(started_results.p, "streams", G_VARIANT_TYPE("a(ua{sv})")) : nullptr;
  VariantPtr streams_owner{streams};
  if (!streams || g_variant_n_children(streams) == 0) return fail("the screen-cast portal started no stream");
  GVariant* props = nullptr;
  g_variant_get_child(streams, 0, "(u@a{sv})", &cast->stream_.node_id, &props);
  VariantPtr props_owner{props};
  std::int32_t a = 0, c = 0;
  if (g_variant_lookup(props, "position", "(ii)", &a, &c)) cast->stream_.position = std::pair{a, c};
  if (g_variant_lookup(props, "size", "(ii)", &a, &c)) cast->stream_.size = std::pair{a, c};

  auto remote = cast->open_pipewire_remote();
  if (!remote) return fail(remote.error());
  cast->pipewire_fd_ = std::move(*remote);
  logging::log(Area::App, "screen-cast portal: stream node {} ({}, {})", cast->stream_.node_id,
               cast->stream_.size ? fmt::format("{}x{}", cast->stream_.size->first, cast->stream_.size->second)
                                  : std::string("size unknown"),
               cast->stream_.position
                   ? fmt::format("at {},{}", cast->stream_.position->first, cast->stream_.position->second)
                   : std::string("place unknown"));
  return cast;
}

Result<UniqueFd> PortalScreenCast::open_pipewire_remote() {
  GVariantBuilder none;
  g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  VariantPtr remote{g_dbus_connection_call_with_unix_fd_list_sync(
      bus_->connection, kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote",
      g_variant_new("(oa{sv})", session_handle_.c_str(), &none), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &fds, nullptr, &error)};
  if (!remote.p) return fail(fmt::format("the screen-cast portal gave no PipeWire connection: {}", take_error(error)));
  gint32 index = 0;
  g_variant_get(remote.p, "(h)", &index);
  const int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
  if (fds) g_object_unref(fds);
  if (fd < 0) return fail(fmt::format("the screen-cast portal gave no PipeWire connection: {}", take_error(error)));
  return UniqueFd(fd);
}

void PortalScreenCast::watch_closed(std::function<void()> closed) {
  if (!bus_ || watcher_.joinable() || session_handle_.empty()) return;
  Bus& b = *bus_;
  b.closed = std::move(closed);
  g_main_context_push_thread_default(b.context);
  b.closed_subscription = g_dbus_connection_signal_subscribe(
      b.connection, nullptr, "org.freedesktop.portal.Session", "Closed", session_handle_.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer user) {
        auto* bus = static_cast<Bus*>(user);
        if (bus->stopping.load()) return;
        logging::log(Area::App, "screen-cast portal: the desktop closed the session");
        if (auto on_closed = std::exchange(bus->closed, nullptr)) on_closed();
      },
      &b, nullptr);
  g_main_context_pop_thread_default(b.context);
  watcher_ = std::thread([&b] {
    g_main_context_push_thread_default(b.context);
    while (!b.stopping.load()) g_main_context_iteration(b.context, TRUE);
    g_main_context_pop_thread_default(b.context);
  });
}

PortalScreenCast::~PortalScreenCast() {
  if (watcher_.joinable()) {
    // Ended here: what follows is no desktop's doing. A wake-up is never lost: one given while
    // the watcher is not waiting makes its next wait return at once.
    bus_->stopping = true;
    g_main_context_wakeup(bus_->context);
    watcher_.join();
    g_dbus_connection_signal_unsubscribe(bus_->connection, bus_->closed_subscription);
  }
  if (bus_ && bus_->connection && !session_handle_.empty()) {
    g_dbus_connection_call_sync(bus_->connection, kPortal, session_handle_.c_str(), "org.freedesktop.portal.Session",
                                "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
}

}  // namespace quorvane::capture
