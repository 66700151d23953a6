// The screen-cast portal's handshake against a stand-in portal on a private session bus, one that
// speaks org.freedesktop.portal.ScreenCast as the desktop's does (requests answered by their
// Response signals): which kept choice a start offers, what becomes of a kept choice the portal
// cannot restore or a start that fails, and the limit on a portal that does not answer.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_sources.hpp"
#include "capture/portal_screencast.hpp"
#include "capture/recorder.hpp"
#include "capture/wayland_recorder.hpp"
#include "commands/screen_portal.hpp"
#include "runtime/clock.hpp"
#include "runtime/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace quorvane::capture {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// What the stand-in does with a request: answer it (with a Response code), or leave it unanswered
// until released, as a portal whose screen-cast service died does.
struct Behaviour {
  // The call itself still returns its request path; only the Response signal is held back, so the
  // client is left waiting for the signal and not for the method reply.
  bool silent_create = false;
  bool silent_start = false;
  // Answers SelectSources with 2 when it is offered a kept choice (a revoked or stale token).
  bool refuse_kept_choice = false;
};

// One entry for each request that ends in a Response signal. OpenPipeWireRemote answers directly
// and leaves no entry.
struct Seen {
  std::string method;
  std::optional<std::string> restore_token;  // SelectSources: the kept choice offered
  std::optional<std::uint32_t> types;
};

// Has a bus connection, main context and thread of its own, because the code under test blocks its
// caller while it waits for a Response. Bus callbacks run on that thread; tests read the record
// through seen() and got() under the mutex.
class StandInPortal {
 public:
  StandInPortal(const std::string& address, Behaviour behaviour) : behaviour_(behaviour) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {&StandInPortal::on_call, &StandInPortal::on_property, nullptr, {}};
      // The object is registered before the name is requested, so a client that sees the portal's
      // name on the bus finds the object already there.
      g_dbus_connection_register_object(connection_, commands::kPortalPath, node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(node);
      GVariant* owned = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", commands::kPortal, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
          &error);
      if (owned) g_variant_unref(owned);
    }
    if (error) g_error_free(error);
    // A main context belongs to one thread at a time, so it is given up here before the new thread
    // takes it over.
    g_main_context_pop_thread_default(context_);
    // Each pass blocks until a message, an invoked function or a wake-up arrives, then looks at
    // the stop flag again.
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      while (!stopping_.load()) g_main_context_iteration(context_, TRUE);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~StandInPortal() {
    // The flag is set before the wake-up: the loop may be blocked with nothing left to arrive, and
    // once woken it must see the flag. A wake-up that comes just before the loop blocks is not
    // lost, as it ends the next iteration.
    stopping_ = true;
    g_main_context_wakeup(context_);
    // Joined before the connection and context go, so no callback can run on an object that is
    // half destroyed.
    thread_.join();
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_context_unref(context_);
  }
  bool up() const { return connection_ != nullptr; }

  // Returns a copy, so a test can walk the entries without the lock while the portal's thread adds
  // more.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  bool got(const std::string& method) {
    for (const Seen& s : seen()) {
      if (s.method == method) return true;
    }
    return false;
  }
  // Answers the requests left unanswered so far.
  void release() {
    // The portal's thread owns the context, so the function runs there, in turn with the method
    // calls. This call only queues it and may return before a signal has gone out.
    g_main_context_invoke(
        context_,
        [](gpointer self) -> gboolean {
          auto* portal = static_cast<StandInPortal*>(self);
          std::vector<std::pair<std::string, GVariant*>> held;
          {
            std::lock_guard lock(portal->mutex_);
            // Emptying the list under the lock gives each held answer to exactly one release; the
            // signals are then sent with the lock free.
            held.swap(portal->held_);
          }
          // Code 0 is right for whatever was held: only CreateSession and Start are ever held, and
          // neither sets another code.
          for (auto& [path, results] : held) portal->respond(path, 0, results);
          return G_SOURCE_REMOVE;
        },
        this);
  }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user) {
    static_cast<StandInPortal*>(user)->call(sender, method, parameters, invocation);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                               gpointer) {
    const std::string property = name;
    // 3 is the monitor bit (1) and the window bit (2) together, so the code under test finds that
    // this portal offers windows too.
    if (property == "AvailableSourceTypes") return g_variant_new_uint32(3);
    if (property == "AvailableCursorModes") return g_variant_new_uint32(3);
    // The introspection declares three properties, so what is left here is the version. Restore
    // tokens came into the ScreenCast interface with version 4; a lower number would tell clients
    // that there are none.
    return g_variant_new_uint32(4);
  }

  // Follows the portal's two-step answer: the method returns a request path at once, and the
  // result comes later as a Response signal on that path. What the request asked for is recorded
  // between the two, so a test can see a request whose answer is held.
  void call(const gchar* sender, const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (method == "OpenPipeWireRemote") {
      // No PipeWire behind it: enough for the handshake, and no stream can be read from it.
      int none = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      // The list takes over the descriptor, so it is not closed here. The 0 in the reply below is
      // an index into this list, not a descriptor number.
      GUnixFDList* fds = g_unix_fd_list_new_from_array(&none, 1);
      g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
      g_object_unref(fds);
      return;
    }
    // CreateSession has one argument, SelectSources two and Start three; the options are the last
    // in each.
    GVariant* options = g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
    Seen seen{method, std::nullopt, std::nullopt};
    const gchar* text = nullptr;
    // The "&s" format lends a pointer into the options, so the text is copied into the record, and
    // the handle token into the path, before the options are released.
    if (g_variant_lookup(options, "restore_token", "&s", &text)) seen.restore_token = text;
    std::uint32_t types = 0;
    if (g_variant_lookup(options, "types", "u", &types)) seen.types = types;
    const gchar* handle = "";
    g_variant_lookup(options, "handle_token", "&s", &handle);
    // Builds the path the client can work out for itself from its bus name and handle token:
    // sender ":1.42" with token "abc" gives .../request/1_42/abc. A client can therefore subscribe
    // to the Response before it makes the call; any other path would leave it waiting.
    std::string name = sender + 1;
    for (char& c : name) {
      if (c == '.') c = '_';
    }
    const std::string path = std::string("/org/freedesktop/portal/desktop/request/") + name + "/" + handle;
    g_variant_unref(options);
    // Sent before the Response is emitted on the same connection, so the client gets the request
    // path ahead of its result.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));

    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    std::uint32_t code = 0;
    bool hold = false;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
      // Start carries no types, so the kind chosen by the last SelectSources is kept for naming
      // the token; a request without types leaves it as it was.
      last_types_ = seen.types.value_or(last_types_);
      if (method == "CreateSession") {
        // The session count also marks what Start returns: the second session is .../s2, its
        // stream is node 42 and its token ends in -2. Tests use the token to tell which session's
        // choice was kept.
        const std::string session = "/org/freedesktop/portal/desktop/session/" + name + "/s" +
                                    std::to_string(++sessions_);
        g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
        hold = behaviour_.silent_create;
      } else if (method == "SelectSources") {
        kept_offered_ = seen.restore_token.has_value();
        // Only an offered token is refused. The same selection without one gets code 0, so a
        // client that asks afresh succeeds.
        if (behaviour_.refuse_kept_choice && kept_offered_) code = 2;
      } else if (method == "Start") {
        GVariantBuilder streams;
        g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&props, "{sv}", "size", g_variant_new("(ii)", 640, 480));
        g_variant_builder_add(&streams, "(u@a{sv})", 40u + sessions_, g_variant_builder_end(&props));
        g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
        const std::string token = (last_types_ == 2 ? "window-token-" : "monitor-token-") + std::to_string(sessions_);
        g_variant_builder_add(&results, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
        hold = behaviour_.silent_start;
      }
    }
    // Turns the floating reference into an owned one, so the answer can outlive this call in the
    // held list. Whichever way it goes, respond() drops that reference.
    GVariant* answer = g_variant_ref_sink(g_variant_builder_end(&results));
    if (hold) {
      std::lock_guard lock(mutex_);
      held_.emplace_back(path, answer);
      return;
    }
    respond(path, code, answer);
  }

  // Takes over the caller's reference to the results. The signal's own value holds another, so the
  // release at the end is correct for answers sent at once and for held ones.
  void respond(const std::string& path, std::uint32_t code, GVariant* results) {
    g_dbus_connection_emit_signal(connection_, nullptr, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
    g_variant_unref(results);
  }

  Behaviour behaviour_;
  GMainContext* context_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  // Started in the constructor's body, when the members declared below it are already initialised;
  // the thread uses several of them.
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  // Guards the record, the held answers and the session state below. The context and connection
  // are set before the thread starts and not changed after.
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<std::pair<std::string, GVariant*>> held_;
  std::uint32_t last_types_ = 1;
  int sessions_ = 0;
  bool kept_offered_ = false;
};

// A private session bus for the test program, and a Wayland session's name (no compositor is
// reached: the displays are not listed, which a window recording does not need). The bus starts
// no services: a call the stand-in does not answer must not reach a real portal, started with
// the user's files.
class PortalSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_dir_ = new testing::TempDir();
    const std::string socket = (*bus_dir_ / "bus").string();
    const std::string config = (*bus_dir_ / "bus.conf").string();
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << socket
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    SubprocessOptions run;
    run.program = "dbus-daemon";
    // Without forking, the daemon stays the spawned child itself, so the kill at the end of the
    // suite reaches it.
    run.args = {"--config-file=" + config, "--nofork", "--nopidfile"};
    run.stdout_opts.capture = false;
    run.stderr_opts.capture = false;
    auto child = spawn(std::move(run));
    // Leaves the daemon pointer null, which SetUp turns into a skip and not a failure.
    if (!child) return;
    daemon_ = new Child(std::move(*child));
    address_ = "unix:path=" + socket;
    const auto deadline = std::chrono::steady_clock::now() + quorvane::testing::scaled(20s);
    // The daemon creates the socket when it starts to listen, so its file is the sign that clients
    // can connect.
    while (::access(socket.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", "quorvane-no-compositor", 1);
    ::unsetenv("QUORVANE_CAPTURE_SOURCE");
  }
  static void TearDownTestSuite() {
    // The daemon is stopped before its directory is removed, since its socket and configuration
    // lie there.
    if (daemon_) daemon_->kill_group();
    delete daemon_;
    daemon_ = nullptr;
    delete bus_dir_;
  }
  void SetUp() override {
    if (!daemon_) GTEST_SKIP() << "dbus-daemon cannot be started";
  }
  // The functions set by keep_tokens() capture this fixture object, which is destroyed after each
  // test; they must not stay installed beyond it.
  void TearDown() override { set_portal_token_store({}); }

  // The kept choices, as app.db keeps them, by source.
  void keep_tokens() {
    set_portal_token_store({[this](PortalSource source) -> std::optional<std::string> {
                              std::lock_guard lock(mutex_);
                              if (!tokens_.contains(source)) return std::nullopt;
                              return tokens_[source];
                            },
                            [this](PortalSource source, const std::string& token) {
                              std::lock_guard lock(mutex_);
                              tokens_[source] = token;
                            }});
  }
  // Gives "" both for a source never kept and for one saved as empty, so a test can check that a
  // choice is gone without caring how it was dropped.
  std::string token(PortalSource source) {
    std::lock_guard lock(mutex_);
    return tokens_.contains(source) ? tokens_[source] : "";
  }
  void set_token(PortalSource source, const std::string& value) {
    std::lock_guard lock(mutex_);
    tokens_[source] = value;
  }

  // Static because the suite set-up runs without a fixture object; the tokens below belong to each
  // test and start empty.
  static inline testing::TempDir* bus_dir_ = nullptr;
  static inline Child* daemon_ = nullptr;
  static inline std::string address_;
  std::mutex mutex_;
  std::map<PortalSource, std::string> tokens_;
};

// Needs no bus, as it calls the rule directly. A monitor's choice is offered at both openings, a
// window's only for a later segment, and an empty kept string counts as none.
TEST(PortalKeptChoice, AWindowIsAskedForAtEveryRecordingsStart) {
  struct Case {
    PortalSource source;
    PortalOpening opening;
    std::optional<std::string> kept;
    std::optional<std::string> offered;
  };
  const Case cases[] = {
      {PortalSource::Monitor, PortalOpening::NewRecording, "m", "m"},
      {PortalSource::Monitor, PortalOpening::LaterSegment, "m", "m"},
      {PortalSource::Window, PortalOpening::NewRecording, "w", std::nullopt},
      {PortalSource::Window, PortalOpening::LaterSegment, "w", "w"},
      {PortalSource::Monitor, PortalOpening::NewRecording, "", std::nullopt},
      {PortalSource::Window, PortalOpening::LaterSegment, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(offered_token(c.source, c.opening, c.kept), c.offered)
        << "source " << static_cast<int>(c.source) << ", opening " << static_cast<int>(c.opening) << ", kept "
        << c.kept.value_or("(none)");
  }
}

// With both kinds of choice kept, a screen recording's start restores the screen's, a window
// recording's start offers none (the dialog asks which window), and the window's new choice is
// kept for its later segments.
TEST_F(PortalSession, AWindowRecordingsStartOffersNoKeptChoice) {
  StandInPortal portal(address_, {});
  ASSERT_TRUE(portal.up());
  keep_tokens();
  set_token(PortalSource::Monitor, "monitor-kept");
  set_token(PortalSource::Window, "window-kept");

  // This portal offers windows: the window list is the dialog's one entry.
  auto windows = current_windows();
  ASSERT_TRUE(windows) << windows.error();
  // The portal never tells a client which windows exist, so one entry with id 0 stands for
  // whatever the dialog will let the person pick.
  ASSERT_EQ(windows->size(), 1u);
  EXPECT_EQ((*windows)[0].id, 0u);

  auto screen = prepare_screen_recording(DisplayTarget{});
  ASSERT_TRUE(screen) << screen.error();
  ASSERT_TRUE(*screen);
  auto window = prepare_screen_recording(WindowTarget{0});
  ASSERT_TRUE(window) << window.error();
  ASSERT_TRUE(*window);

  std::vector<Seen> selections;
  for (const Seen& s : portal.seen()) {
    if (s.method == "SelectSources") selections.push_back(s);
  }
  // One selection for each start, in the order of the calls, so the first belongs to the screen
  // and the second to the window.
  ASSERT_EQ(selections.size(), 2u);
  EXPECT_EQ(selections[0].types, 1u);
  EXPECT_EQ(selections[0].restore_token, std::optional<std::string>("monitor-kept"));
  EXPECT_EQ(selections[1].types, 2u);
  EXPECT_EQ(selections[1].restore_token, std::nullopt) << "a window's start restored the window chosen last time";
  EXPECT_EQ(token(PortalSource::Window), "window-token-2");
}

// A kept choice the portal cannot restore is dropped and the same start asks afresh; a start
// whose stream cannot be read drops the choice it restored and says so, so the next one asks.
TEST_F(PortalSession, AChoiceThatFailsIsNotOfferedAgain) {
  StandInPortal portal(address_, {.refuse_kept_choice = true});
  ASSERT_TRUE(portal.up());
  keep_tokens();
  set_token(PortalSource::Monitor, "revoked");
  auto grant = prepare_screen_recording(DisplayTarget{});
  ASSERT_TRUE(grant) << grant.error();
  ASSERT_TRUE(*grant);
  std::vector<std::optional<std::string>> offered;
  for (const Seen& s : portal.seen()) {
    if (s.method == "SelectSources") offered.push_back(s.restore_token);
  }
  // Both selections come from the single prepare call above: the first offers the token and gets
  // code 2, the second offers none.
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0], std::optional<std::string>("revoked"));
  EXPECT_EQ(offered[1], std::nullopt);
  // The 2 shows that the retry opened a new session and did not reuse the one whose selection was
  // refused.
  EXPECT_EQ(token(PortalSource::Monitor), "monitor-token-2");
  // Lets go of the first cast; the start below is given no grant and goes through the handshake by
  // itself.
  grant->reset();

  // The stand-in's PipeWire connection serves no stream.
  testing::TempDir dir;
  auto recorder = start_screen_recording({dir / "unread.mp4", DisplayTarget{}, false, false, std::nullopt});
  ASSERT_FALSE(recorder);
  EXPECT_NE(recorder.error().find("press Start again"), std::string::npos) << recorder.error();
  EXPECT_EQ(token(PortalSource::Monitor), "") << "the choice of the failed start is kept";
}

// A call that shows no dialog is given up after the limit on the request's clock; the dialog
// (a Start restoring nothing) has no limit, and a Start restoring a kept choice has it.
TEST_F(PortalSession, APortalThatDoesNotAnswerIsGivenUpUnlessItShowsTheDialog) {
  struct Case {
    const char* what;
    Behaviour behaviour;
    std::optional<std::string> kept;
    const char* waits_in;
    bool limited;
  };
  const Case cases[] = {
      {"no session", {.silent_create = true}, std::nullopt, "CreateSession", true},
      {"a kept choice not restored", {.silent_start = true}, "kept", "Start", true},
      {"the dialog", {.silent_start = true}, std::nullopt, "Start", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StandInPortal portal(address_, c.behaviour);
    ASSERT_TRUE(portal.up());
    // Time passes on this clock only through advance(), so the limit and a whole hour of dialog
    // are tested without real waiting.
    VirtualClock clock;
    PortalRequest request{PortalSource::Monitor, PortalCursor::Embedded, c.kept, &clock};
    std::unique_ptr<PortalScreenCast> cast;
    std::string error;
    std::atomic<bool> done{false};
    // The start blocks until it is answered or given up, so it runs on its own thread while the
    // test moves the clock. Its result and error are read only after the join.
    std::thread caller([&] {
      auto started = PortalScreenCast::start(request);
      if (started) cast = std::move(*started);
      else error = started.error();
      done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + quorvane::testing::scaled(20s);
    while (!portal.got(c.waits_in) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(portal.got(c.waits_in));
    if (c.limited) {
      while (clock.pending_timers() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(clock.pending_timers(), 1u);
      // Stops one second short of the limit, then takes the last second, so both an early and a
      // late end would show.
      clock.advance(kPortalAnswerLimit - 1s);
      EXPECT_FALSE(done.load()) << "given up before the limit";
      clock.advance(1s);
      caller.join();
      EXPECT_FALSE(cast);
      EXPECT_EQ(error, kPortalNoAnswer);
    } else {
      // Also shows that the timers of the requests answered before Start are gone.
      EXPECT_EQ(clock.pending_timers(), 0u) << "the dialog was given a limit";
      clock.advance(std::chrono::hours(1));
      EXPECT_FALSE(done.load()) << "the dialog was given up";
      portal.release();
      caller.join();
      ASSERT_TRUE(cast) << error;
      EXPECT_EQ(cast->stream().size, (std::optional<std::pair<std::int32_t, std::int32_t>>{{640, 480}}));
    }
  }
}

}  // namespace
}  // namespace quorvane::capture
