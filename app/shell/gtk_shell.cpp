#include "shell/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <type_traits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ipc/command_index.hpp"
#include "ipc/shell_command_args.hpp"
#include "runtime/loopback_connections.hpp"
#include "runtime/log.hpp"
#include "runtime/serving_thread.hpp"
#include "shell/gtk_dialogs.hpp"
#include "shell/gtk_gl_device.hpp"
#include "shell/gtk_schemes.hpp"
#include "shell/gtk_window_ops.hpp"
#include "shell/gtk_x11_shape.hpp"
#include "shell/invoke_key.hpp"
#include "shell/main_calls.hpp"
#include "shell/media_http.hpp"

namespace quorvane::shell {
namespace {

constexpr const char* kPageOrigin = "quorvane://localhost/";
// The longest call id a page may send (the page makes them short).
constexpr std::size_t kMaxCallId = 64;

std::string no_window(const std::string& label) { return "window not found: " + label; }

std::string reply_json(bool ok, const std::string& json_text) {
  return ok ? R"({"ok":true,"value":)" + json_text + "}" : R"({"ok":false,"error":)" + json_text + "}";
}

void run_function(gpointer data) { (*static_cast<std::function<void()>*>(data))(); }
gboolean run_once(gpointer data) {
  run_function(data);
  return G_SOURCE_REMOVE;
}
void delete_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void queue_on_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)), delete_function);
}

// A timer of post_main_after: it leaves its shell's pending set when it runs.
struct Timer {
  std::mutex* mutex;
  std::set<guint>* pending;
  guint id = 0;
  std::function<void()> fn;
};
gboolean run_timer(gpointer data) {
  auto* timer = static_cast<Timer*>(data);
  {
    std::lock_guard lock(*timer->mutex);
    timer->pending->erase(timer->id);
  }
  timer->fn();
  return G_SOURCE_REMOVE;
}
void delete_timer(gpointer data) { delete static_cast<Timer*>(data); }

constexpr const char* kQuitting = "the application is quitting";

// How long a window waits for its page to report painting before it shows all the same: a page
// that is blank or broken is still better seen than never.
constexpr std::chrono::milliseconds kRevealLimit{4000};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// What a window call answers once the main loop no longer runs calls from other threads.
template <class R>
R loop_closed_answer() {
  if constexpr (std::is_same_v<R, bool>) {
    return false;
  } else if constexpr (is_optional<R>::value) {
    return std::nullopt;
  } else {
    return fail(kQuitting);
  }
}

}  // namespace

struct GtkShell::Impl {
  struct Window {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WindowEventHandler handler;
    int width = 0, height = 0;  // the last size the window system reported (logical)
    // The primary button over the page: held, or where it last went up (a drag's end).
    bool held = false;
    std::optional<LogicalPoint> released_at;
    std::vector<std::chrono::steady_clock::time_point> page_restarts;  // the last minute's
    bool page_failed = false;  // its load failed, or its web process was given up on
    // Shown only once the page has painted the showing's state (WindowConfig::reveal_when_painted):
    // until then its X window is mapped with an empty shape, so its page runs and paints as a
    // shown page does while nothing of it reaches the screen.
    bool reveal_when_painted = false;
    std::uint64_t showing = 0;  // the generation the page was last asked to paint (see `showings`)
    bool veiled = false;
    // The page reported the showing painted: the shape comes back once the web view has drawn
    // something of it into the window, since WebKit's frame can reach the view after the report.
    bool awaiting_draw = false;
    // Given another size while shown: until the page has painted at the new size, only the part
    // of the window that both its last whole paint (`painted`, the size it had) and its new size
    // cover is shown, so the screen never shows an area the page has not painted yet. A window
    // that only shrinks is not cut: the see-through rest of its shorter page keeps what the screen
    // showed there (gtk_ops::keep_unpainted_rows) until the window manager has shrunk it.
    bool resize_veiled = false;
    WindowSize painted;
    // A window held at its size (gtk_ops::set_fixed_size) where the display is not an X server:
    // the compositor places a window it maps by the size it maps at (sway centres it) and keeps
    // its top left as the window later grows, so each showing maps it at the size it was made
    // with, as its first did (an overlay is made at its largest), and only then gives it the size
    // last asked for (`asked`, logical). `map_step` counts these steps; one under way is pending.
    WindowSize made, asked;
    std::uint64_t map_step = 0;
    bool map_step_pending = false;
  };
  // What a page's message handlers need: the shell and the window the page is in.
  struct PageContext {
    Impl* impl;
    std::string label;
  };

  GtkShell& self;
  GtkShellOptions options;
  GtkApplication* app = nullptr;
  std::thread::id main_thread = std::this_thread::get_id();
  std::map<std::string, Window> windows;  // main thread only
  // Showings are numbered across all windows: a window closed and made again under its label
  // starts no count of its own, so a reveal limit or paint left from the closed one's showing
  // never passes for the new one's (which showed its unpainted black box).
  std::uint64_t showings = 0;
  MainCalls calls;  // closed from the quit request on
  std::function<void()> on_ready;
  bool activated = false;
  int exit_code = 0;
  // Media elements load library files from here (see media_http.hpp); the key guards it.
  httplib::Server media_server;
  std::thread media_thread;
  std::atomic<bool> media_serving_ended = false;
  std::string media_key = make_invoke_key();
  int media_port = -1;
  // Timers not run yet, removed when the shell goes: the default main context outlives it, and
  // a later loop in the process would otherwise run them against a shell that is gone.
  std::mutex timers_mutex;
  std::set<guint> timers;

  // What the page and media schemes serve from; it lives as long as the shell.
  SchemeContext schemes;
  // Whether the display's GL is a software one, asked once with the first window.
  std::optional<bool> software_gl;

  Impl(GtkShell& s, GtkShellOptions o)
      : self(s), options(std::move(o)), schemes{s, options.library_folder, options.runtime} {}

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // Asks the page to bring its state up to date and report once it has painted it. A page that
  // is still loading reads the generation from window.__qoRevealAsked when its script starts.
  void ask_painted(const std::string& label, const Window& window) {
    const std::string generation = std::to_string(window.showing);
    run_in_page(label, "window.__qoRevealAsked=" + generation + ";window.__qoReveal&&window.__qoReveal(" + generation + ")");
  }

  // Shows nothing of the window until the page reports (or, for a page that never does, a while
  // later). Where the display cannot hide a mapped window's contents it shows as it maps.
  void veil(const std::string& label, Window& window) {
    if (!gtk_ops::x11_hide_contents(window.window)) return;
    window.veiled = true;
    window.resize_veiled = false;
    await_painted(label, window);
  }

  // A shown window about to take another size (logical points). A window that moves as well
  // is shown whole again: the window system moves it later than its shape could follow.
  void veil_resize(const std::string& label, Window& window, WindowSize size) {
    if (!window.reveal_when_painted || window.veiled || !gtk_widget_get_visible(window.window)) return;
    const WindowSize painted = window.resize_veiled ? window.painted : WindowSize{window.width, window.height};
    // A shown window that only shrinks keeps no part it has not painted, so it is not cut: a
    // window manager's frame follows the window's shape only once it has turned to it, and until
    // then shows its own black where the cut took rows away (for as long as the manager is busy).
    if (!window.resize_veiled && size.width <= painted.width && size.height <= painted.height) return;
    if (!gtk_ops::x11_show_only(window.window, std::min(painted.width, size.width), std::min(painted.height, size.height))) {
      return;
    }
    window.resize_veiled = true;
    window.painted = painted;
    await_painted(label, window);
  }

  // Before a hidden window is shown: one held at another size than it was made with is given its
  // made size for the mapping (see Window::made) where the display is not an X server.
  void begin_map_step(Window& window) {
    auto* w = GTK_WINDOW(window.window);
    if (window.map_step_pending || window.asked == window.made || !gtk_ops::has_fixed_size(w) ||
        gtk_ops::x11_display(window.window)) {
      return;
    }
    window.map_step_pending = true;
    ++window.map_step;
    gtk_ops::set_fixed_size(w, window.made.width, window.made.height);
  }

  // After the show: once the frame clock has painted the window (its first frame, at the made
  // size, has gone to the compositor, which maps it by that), it takes the size last asked for.
  void finish_map_step_after_paint(const std::string& label, Window& window) {
    if (!window.map_step_pending) return;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(window.window);
    if (clock == nullptr) {
      end_map_step(window);
      return;
    }
    after_next_paint(clock, label, [this, step = window.map_step](Window& shown) {
      if (shown.map_step == step) end_map_step(shown);
    });
  }

  // Runs `step` once, after the clock's next paint, on the window of `label` if it is still open;
  // the step itself checks that what it was asked for (a showing, a map step) still stands.
  void after_next_paint(GdkFrameClock* clock, const std::string& label, std::function<void(Window&)> step) {
    struct After {
      Impl* impl;
      std::string label;
      std::function<void(Window&)> step;
      gulong handler = 0;
    };
    auto* after = new After{this, label, std::move(step)};
    after->handler = g_signal_connect_data(
        clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* painted, gpointer state) {
          auto* a = static_cast<After*>(state);
          if (Window* shown = a->impl->find(a->label)) a->step(*shown);
          g_signal_handler_disconnect(painted, a->handler);  // frees `a` once this call returns
        }),
        after, [](gpointer state, GClosure*) { delete static_cast<After*>(state); }, GConnectFlags(0));
  }

  void end_map_step(Window& window) {
    if (!window.map_step_pending) return;
    window.map_step_pending = false;
    gtk_ops::set_fixed_size(GTK_WINDOW(window.window), window.asked.width, window.asked.height);
  }

  static bool veiled_at_all(const Window& window) { return window.veiled || window.resize_veiled; }

  void await_painted(const std::string& label, Window& window) {
    window.awaiting_draw = false;
    const std::uint64_t showing = window.showing = ++showings;
    ask_painted(label, window);
    self.post_main_after(kRevealLimit, [this, label, showing] {
      Window* late = find(label);
      if (late == nullptr || !veiled_at_all(*late) || late->showing != showing) return;
      logging::log(logging::Area::App, "window {}: its page did not report painting within {} ms: shown as it is", label,
                   kRevealLimit.count());
      unveil(*late);
    });
  }

  void unveil(Window& window) {
    if (!veiled_at_all(window)) return;
    window.veiled = false;
    window.resize_veiled = false;
    window.awaiting_draw = false;
    gtk_ops::x11_show_contents(window.window);
  }

  void on_painted(const std::string& label, std::uint64_t generation) {
    Window* window = find(label);
    if (window == nullptr || !veiled_at_all(*window) || generation != window->showing) return;
    window->awaiting_draw = true;
    gtk_widget_queue_draw(GTK_WIDGET(window->view));
  }

  // After the web view has drawn: a showing whose page reported painting is given its shape back
  // once the view has put something of the page into the window at its whole size. A view that
  // drew nothing yet (its first frame still on the way) waits for WebKit's next draw; the reveal
  // limit still bounds the wait.
  static gboolean on_view_drawn(GtkWidget* view, cairo_t* cr, gpointer data) {
    auto* page = static_cast<PageContext*>(data);
    Window* window = page->impl->find(page->label);
    if (window == nullptr) return FALSE;
    // Judged on WebKit's own frame, before rows it left unpainted are kept as the screen shows them.
    const bool drawn = window->awaiting_draw && gtk_ops::drew_whole_view(view, cr);
    if (window->reveal_when_painted) {
      gtk_ops::keep_unpainted_rows(view, cr);
      // Drawn whole on the next frame, so the exposed part shows the page too.
      if (gtk_ops::draws_part_of_view(view, cr)) gtk_widget_queue_draw(view);
    }
    if (!drawn) return FALSE;
    window->awaiting_draw = false;
    // Once this frame is painted to the X window, so that the expose that follows the shape
    // draws the same frame.
    GdkFrameClock* clock = gtk_widget_get_frame_clock(view);
    if (clock == nullptr) {
      page->impl->unveil(*window);
      return FALSE;
    }
    page->impl->after_next_paint(clock, page->label, [impl = page->impl, showing = window->showing](Window& shown) {
      if (shown.showing == showing) impl->unveil(shown);
    });
    return FALSE;
  }

  // What every page reads as window.__QO_COMPOSITED__: whether see-through parts of a window show
  // the screen beneath (a compositing manager runs) or are painted black; it follows the
  // manager starting and stopping.
  void follow_compositing() {
    GdkScreen* screen = gdk_screen_get_default();
    if (screen == nullptr) return;
    self.set_page_global("__QO_COMPOSITED__", gdk_screen_is_composited(screen) != FALSE);
    g_signal_connect(screen, "composited-changed", G_CALLBACK(+[](GdkScreen* changed, gpointer data) {
                       static_cast<Impl*>(data)->self.set_page_global("__QO_COMPOSITED__",
                                                                      gdk_screen_is_composited(changed) != FALSE);
                     }),
                     this);
  }

  // Without a compositing manager a hidden window leaves its area to be painted again by the
  // windows under it, and a web view that draws through GL repaints only part of that area: the
  // rest keeps the background until something else changes there. They are all drawn again.
  void redraw_uncovered() {
    if (gdk_screen_is_composited(gdk_screen_get_default())) return;
    for (auto& [name, other] : windows) {
      if (gtk_widget_get_visible(other.window)) gtk_widget_queue_draw(other.window);
    }
  }

  // The application menu: About, Settings… (Ctrl+,) and Quit. Windows do not draw it as a menu
  // bar of their own; desktops that show application menus do.
  void install_app_menu() {
    static const GActionEntry entries[] = {
        {"about",
         +[](GSimpleAction*, GVariant*, gpointer) {
           gtk_show_about_dialog(nullptr, "program-name", "quorvane", "comments",
                                 "Records the screen and keeps a searchable media library.", nullptr);
         },
         nullptr, nullptr, nullptr, {}},
        {"preferences",
         +[](GSimpleAction*, GVariant*, gpointer data) {
           auto* impl = static_cast<Impl*>(data);
           if (impl->options.on_app_menu) impl->options.on_app_menu("preferences");
         },
         nullptr, nullptr, nullptr, {}},
        {"quit",
         +[](GSimpleAction*, GVariant*, gpointer data) {
           auto* impl = static_cast<Impl*>(data);
           if (impl->options.on_app_menu) {
             impl->options.on_app_menu("quit");
           } else {
             impl->self.exit(0);
           }
         },
         nullptr, nullptr, nullptr, {}},
    };
    g_action_map_add_action_entries(G_ACTION_MAP(app), entries, G_N_ELEMENTS(entries), this);
    const char* settings_keys[] = {"<Primary>comma", nullptr};
    gtk_application_set_accels_for_action(app, "app.preferences", settings_keys);
    const char* quit_keys[] = {"<Primary>q", nullptr};
    gtk_application_set_accels_for_action(app, "app.quit", quit_keys);
    GMenu* menu = g_menu_new();
    g_menu_append(menu, "About quorvane", "app.about");
    g_menu_append(menu, "Settings\u2026", "app.preferences");
    g_menu_append(menu, "Quit quorvane", "app.quit");
    gtk_application_set_app_menu(app, G_MENU_MODEL(menu));
    g_object_unref(menu);
  }

  // Runs fn on the main thread and waits for its result; once the application quits, answers
  // at once as a missing window would (the loop may never run fn).
  template <class F>
  auto on_main(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (on_main_thread()) return fn();
    R result = loop_closed_answer<R>();
    (void)calls.run_and_wait([&] { result = fn(); }, queue_on_main);
    return result;
  }

  Window* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }

  // Answers a page's message at once, inside its handler: only there is the message's script
  // context the one WebKit reads reply values in.
  static void reply_now(JSCValue* message, WebKitScriptMessageReply* reply, const std::string& body) {
    JSCValue* value = jsc_value_new_from_json(jsc_value_get_context(message), body.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }

  // Runs a script in the page of a window, if the window is still there (main thread).
  void run_in_page(const std::string& label, const std::string& script) {
    if (Window* window = find(label)) {
      webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }

  // {cmd, args, key, id} from a page: checked against the key, then handed to the command surface.
  // The command's answer goes back as a script, window.__qoReply(id, answer), never as a reply
  // value: WebKit reads a reply value in the script context it holds when the reply is given and
  // replaces that context about a second after making it, so a value made in the context of a
  // message answered later is read by another engine, which corrupts the process's heap (the
  // window died in a batch import). The message itself is answered at once: null, or the refusal.
  static gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* page = static_cast<PageContext*>(data);
    Impl* impl = page->impl;
    char* text = jsc_value_to_json(message, 0);
    auto document = strict_json::parse_noting_duplicates(text ? text : "null");
    g_free(text);
    auto text_member = [&](const char* key) -> std::optional<std::string> {
      if (!document || !document->value.is_object()) return std::nullopt;
      auto it = document->value.find(key);
      if (it == document->value.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto given_key = text_member("key");
    if (!given_key || !invoke_key_matches(impl->self.invoke_key(), *given_key)) {
      reply_now(message, reply, reply_json(false, nlohmann::json("invalid invoke key").dump()));
      return TRUE;
    }
    auto id = text_member("id");
    if (!text_member("cmd") || !id || id->empty() || id->size() > kMaxCallId) {
      reply_now(message, reply,
                reply_json(false, nlohmann::json("the message must be {\"cmd\": text, \"args\": object, \"key\": text, "
                                                 "\"id\": text}")
                                      .dump()));
      return TRUE;
    }
    reply_now(message, reply, "null");
    auto answer = [impl, label = page->label, id = *id](bool ok, const std::string& json_text) {
      std::string script = "window.__qoReply && window.__qoReply(" + nlohmann::json(id).dump() + "," +
                           reply_json(ok, json_text) + ")";
      impl->self.post_main([impl, label, script = std::move(script)] { impl->run_in_page(label, script); });
    };
    auto& value = document->value;
    if (value["cmd"] == ipc::kOpenDialogCommand) {
      Window* parent = impl->find(page->label);
      open_file_dialog(parent ? GTK_WINDOW(parent->window) : nullptr,
                       value.contains("args") ? value["args"] : nlohmann::json::object(), answer);
      return TRUE;
    }
    if (value["cmd"] == ipc::kSetWindowSizeCommand) {
      // Only the calling window, and only to a size a screen can hold.
      auto size = read_value<ipc::SetWindowSizeArgs>(value.contains("args") ? value["args"] : nlohmann::json::object());
      auto points = [](double n) -> std::optional<double> {
        if (!(n >= 1 && n <= 8192)) return std::nullopt;
        return n;
      };
      const auto width = size ? points(size->width) : std::nullopt, height = size ? points(size->height) : std::nullopt;
      if (!width || !height) {
        answer(false, nlohmann::json("the arguments must be {\"width\": points, \"height\": points} from 1 to 8192").dump());
        return TRUE;
      }
      const double scale = impl->self.scale_factor(page->label).value_or(1.0);
      auto done = impl->self.set_inner_size(page->label, WindowSize{static_cast<int>(std::lround(*width * scale)),
                                                                     static_cast<int>(std::lround(*height * scale))});
      answer(done.has_value(), done ? "null" : nlohmann::json(done.error()).dump());
      return TRUE;
    }
    if (value["cmd"] == ipc::kWindowPaintedCommand) {
      auto painted = read_value<ipc::WindowPaintedArgs>(value.contains("args") ? value["args"] : nlohmann::json::object());
      if (!painted) {
        answer(false, nlohmann::json("the arguments must be {\"generation\": integer}").dump());
        return TRUE;
      }
      impl->on_painted(page->label, painted->generation);
      answer(true, "null");
      return TRUE;
    }
    if (value["cmd"] == ipc::kFollowPointerCommand) {
      // Only the calling window, held by a point within reach of it.
      auto grab = read_value<ipc::FollowPointerArgs>(value.contains("args") ? value["args"] : nlohmann::json::object());
      auto points = [](double n) -> std::optional<double> {
        if (!(n >= -16384 && n <= 16384)) return std::nullopt;
        return n;
      };
      const auto x = grab ? points(grab->grabX) : std::nullopt, y = grab ? points(grab->grabY) : std::nullopt;
      if (!x || !y) {
        answer(false,
               nlohmann::json("the arguments must be {\"grabX\": points, \"grabY\": points} from -16384 to 16384").dump());
        return TRUE;
      }
      const auto pointer = impl->follow_point(page->label);
      if (!pointer) {
        answer(false, nlohmann::json("the pointer cannot be read here").dump());
        return TRUE;
      }
      auto done = impl->self.set_position(page->label, LogicalPoint{pointer->x - *x, pointer->y - *y});
      answer(done.has_value(), done ? "null" : nlohmann::json(done.error()).dump());
      return TRUE;
    }
    ipc::Invoke invoke;
    invoke.command = value["cmd"].get<std::string>();
    nlohmann::json args = value.contains("args") ? std::move(value["args"]) : nlohmann::json::object();
    invoke.payload = strict_json::Document{std::move(args), std::move(document->duplicates)};
    invoke.window_label = page->label;
    invoke.reply = std::make_shared<ipc::ReplyChannel>(answer);
    impl->options.dispatch(std::move(invoke));
    return TRUE;
  }

  // {event, payload, key}: an event one window sends to all windows.
  static gboolean on_emit(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* page = static_cast<PageContext*>(data);
    char* text = jsc_value_to_json(message, 0);
    auto body = parse_strict(text ? text : "null");
    g_free(text);
    bool ok = body && body->is_object() && body->contains("event") && (*body)["event"].is_string() &&
              body->contains("key") && (*body)["key"].is_string() &&
              invoke_key_matches(page->impl->self.invoke_key(), (*body)["key"].get<std::string>());
    std::string result = ok ? reply_json(true, "null") : reply_json(false, nlohmann::json("invalid invoke key").dump());
    JSCValue* value = jsc_value_new_from_json(jsc_value_get_context(message), result.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    if (ok) {
      nlohmann::json payload = body->contains("payload") ? (*body)["payload"] : nlohmann::json();
      page->impl->self.on_window_emit((*body)["event"].get<std::string>(), payload);
    }
    return TRUE;
  }

  // Web views show only the application's own page; any other navigation is refused.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && g_str_has_prefix(uri, kPageOrigin)) {
      webkit_policy_decision_use(decision);
    } else {
      logging::log(logging::Area::App, "refused navigation to {}", uri ? uri : "(none)");
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // The camera bubble asks for the camera; only the application's own page is answered.
  static gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    const char* uri = webkit_web_view_get_uri(view);
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) && uri && g_str_has_prefix(uri, kPageOrigin)) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  // Window events reach the handler a placement registered for the window.
  static bool report(PageContext* page, const WindowEvent& event) {
    Window* window = page->impl->find(page->label);
    if (window == nullptr || !window->handler) return false;
    auto handler = window->handler;  // it may replace itself
    return handler(event);
  }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    return report(static_cast<PageContext*>(data), {WindowEvent::Kind::CloseRequested}) ? TRUE : FALSE;
  }
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
    auto* page = static_cast<PageContext*>(data);
    Window* window = page->impl->find(page->label);
    // The size a showing is mapped at for the compositor's sake is no size anyone asked for.
    if (window != nullptr && window->map_step_pending) return FALSE;
    if (window != nullptr && (event->width != window->width || event->height != window->height)) {
      window->width = event->width;
      window->height = event->height;
      const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
      report(page, {WindowEvent::Kind::Resized, static_cast<std::uint32_t>(event->width * scale),
                    static_cast<std::uint32_t>(event->height * scale)});
    }
    return FALSE;
  }
  // A page's window.close() is a close request: a window whose handler refuses stays.
  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* page = static_cast<PageContext*>(data);
    if (report(page, {WindowEvent::Kind::CloseRequested})) return;
    if (Window* window = page->impl->find(page->label)) gtk_widget_destroy(window->window);
  }
  // A page whose web process died would stay blank, its calls unanswered: it is loaded again,
  // unless it keeps dying.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* page = static_cast<PageContext*>(data);
    Window* window = page->impl->find(page->label);
    if (window == nullptr || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed";
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(window->page_restarts, [now](auto at) { return now - at > std::chrono::minutes(1); });
    if (window->page_restarts.size() >= 3) {
      logging::log(logging::Area::App, "the page of window {} {} again: left as it is", page->label, why);
      window->page_failed = true;
      return;
    }
    window->page_restarts.push_back(now);
    logging::log(logging::Area::App, "the page of window {} {}: loading it again", page->label, why);
    window->page_failed = false;
    webkit_web_view_reload(view);
  }
  // A page replaced by a newer load is cancelled, not failed. The failure stands until the shell
  // loads the page again itself: the error page WebKit then shows is a load of its own.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* page = static_cast<PageContext*>(data);
    Window* window = page->impl->find(page->label);
    if (window == nullptr || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
    logging::log(logging::Area::App, "the page of window {} failed to load ({}): {}", page->label, uri,
                 error != nullptr ? error->message : "no reason given");
    window->page_failed = true;
    return FALSE;
  }
  // A page loaded (or loaded again) while its window waits to show: its script now answers.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* page = static_cast<PageContext*>(data);
    Window* window = page->impl->find(page->label);
    if (event == WEBKIT_LOAD_FINISHED && window != nullptr && veiled_at_all(*window)) {
      page->impl->ask_painted(page->label, *window);
    }
  }
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    report(static_cast<PageContext*>(data), {WindowEvent::Kind::FocusLost});
    return FALSE;
  }

  // Seen before the page sees them, so a drag the page follows knows where it ended.
  static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* page = static_cast<PageContext*>(data);
    auto* window = page->impl->find(page->label);
    if (window == nullptr || event->button != GDK_BUTTON_PRIMARY) return FALSE;
    window->held = event->type != GDK_BUTTON_RELEASE;
    window->released_at.reset();
    if (event->type == GDK_BUTTON_RELEASE) window->released_at = LogicalPoint{event->x_root, event->y_root};
    return FALSE;
  }

  // Where a window held by its page goes: the held point under the pointer, or under the place
  // the button went up once the drag has ended (the pointer may have gone on since).
  std::optional<LogicalPoint> follow_point(const std::string& label) {
    auto* window = find(label);
    if (window != nullptr && !window->held && window->released_at) return window->released_at;
    return self.pointer_location();
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* page = static_cast<PageContext*>(data);
    page->impl->windows.erase(page->label);
  }

  Status create(const WindowConfig& config) {
    if (windows.contains(config.label)) return fail("a window with the label `" + config.label + "` already exists");
    // A sheet over the screen is left unmanaged: a window manager's frame around it would take
    // the clicks its empty input shape lets through, and it is placed exactly where asked.
    GtkWidget* window = config.kind == WindowKind::Notification ? gtk_window_new(GTK_WINDOW_POPUP)
                        : app && g_application_get_is_registered(G_APPLICATION(app))
                            ? gtk_application_window_new(app)
                            : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (GTK_IS_APPLICATION_WINDOW(window)) gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    if (config.min_width > 0 || config.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = config.min_width;
      hints.min_height = config.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorated);
    gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string globals = "window.__QO_INVOKE_KEY__=" + nlohmann::json(self.invoke_key()).dump() +
                          ";window.__QO_WINDOW_LABEL__=" + nlohmann::json(config.label).dump() + ";";
    if (options.command_names) {
      auto names = options.command_names();
      for (auto name : ipc::shell_commands()) names.emplace_back(name);
      globals += command_list_script(names);
    }
    globals += self.page_globals_script();
    if (media_port > 0) {
      globals += "window.__QO_MEDIA_BASE__=" + nlohmann::json("http://127.0.0.1:" + std::to_string(media_port) + "/media/").dump() +
                 ";window.__QO_MEDIA_KEY__=" + nlohmann::json(media_key).dump() + ";";
    }
    WebKitUserScript* script = webkit_user_script_new(globals.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    if (config.transparent) {
      // Only what the page's elements draw is seen, from the first paint on: the document itself
      // never paints over the desktop.
      WebKitUserStyleSheet* clear = webkit_user_style_sheet_new(
          "html, body { background: transparent !important; }", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
          WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
      webkit_user_content_manager_add_style_sheet(content, clear);
      webkit_user_style_sheet_unref(clear);
    }
    if (!config.backdrop.empty()) {
      // After the clearing sheet and more specific, so it wins over it.
      const std::string css = "html:root { background: url(" + nlohmann::json(config.backdrop).dump() +
                              ") 0 0 / 100% 100% no-repeat !important; }";
      WebKitUserStyleSheet* backdrop = webkit_user_style_sheet_new(
          css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
      webkit_user_content_manager_add_style_sheet(content, backdrop);
      webkit_user_style_sheet_unref(backdrop);
    }
    auto* page = new PageContext{this, config.label};
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "qoInvoke", nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "qoEmit", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::qoInvoke", G_CALLBACK(on_invoke), page);
    g_signal_connect(content, "script-message-with-reply-received::qoEmit", G_CALLBACK(on_emit), page);

    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    g_object_unref(content);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), nullptr);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    if (!software_gl) {
      software_gl = gtk_ops::gl_device_is_software(gtk_widget_get_display(window));
      if (*software_gl) logging::log(logging::Area::App, "the display's GL is software: pages are drawn without it");
    }
    // Compositing through a software GL costs each frame more of the processors than painting
    // the page directly; on a loaded machine a video's picture then falls behind its sound.
    // A window the screen shows through is still composited: drawn without it, WebKit keeps the
    // old paint where the page turns see-through (round corners once a compositing manager
    // starts stayed filled), and its pages are small or brief.
    if (*software_gl && !config.transparent) {
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    if (options.mock_capture_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_ops::apply_config(GTK_WINDOW(window), view, config);
    if (config.kind == WindowKind::Normal && config.decorated && config.resizable && !config.position) {
      gtk_ops::fit_to_work_area(GTK_WINDOW(window), config);
    }
    // An overlay its page sizes (the popover) is held at each size it takes too where the display
    // is not an X server: a tiling Wayland compositor floats only a toplevel whose minimum and
    // maximum size are equal, and stretches any other over a tile. X11 window managers give an
    // undecorated overlay the size it asks for, and there it is resized as before.
    const bool overlay = config.kind != WindowKind::Normal;
    if (!config.resizable || (overlay && !gtk_ops::x11_display(window))) {
      gtk_ops::set_fixed_size(GTK_WINDOW(window), config.width, config.height);
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), page);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), page);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), page);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), page);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), page);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), page);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), page);
    g_signal_connect_after(view, "draw", G_CALLBACK(on_view_drawn), page);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button), page);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_button), page);
    g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), page,
                          [](gpointer data, GClosure*) { delete static_cast<PageContext*>(data); }, GConnectFlags(0));
    std::string uri = std::string(kPageOrigin) + "index.html#" + config.route;
    webkit_web_view_load_uri(view, uri.c_str());
    gtk_widget_show(GTK_WIDGET(view));
    Window& made = windows.emplace(config.label, Window{window, view, {}, config.width, config.height, false, std::nullopt})
                       .first->second;
    made.reveal_when_painted = config.reveal_when_painted;
    made.made = made.asked = WindowSize{config.width, config.height};
    if (config.visible) {
      if (made.reveal_when_painted) veil(config.label, made);
      gtk_widget_show(window);
    }
    return {};
  }
};

GtkShell::GtkShell(GtkShellOptions options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {
  // Without a session bus there is no one to be unique against.
  GApplicationFlags flags = g_getenv("DBUS_SESSION_BUS_ADDRESS") ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
  // Links of a later launch reach this instance as "open".
  flags = GApplicationFlags(flags | G_APPLICATION_HANDLES_OPEN);
  impl_->app = gtk_application_new(impl_->options.application_id.c_str(), flags);
  register_page_schemes(impl_->schemes);
  add_media_route(impl_->media_server, [key = impl_->media_key] { return key; }, impl_->options.library_folder,
                  MediaSlices::Whole);
  // Range reads come one after another on a kept connection: without this each small answer
  // waits ~40 ms for the player's delayed ack (Nagle's rule).
  impl_->media_server.set_tcp_nodelay(true);
  guard_media_listener(impl_->media_server);
  impl_->media_port = impl_->media_server.bind_to_any_port("127.0.0.1");
  if (impl_->media_port > 0) {
    // A shell ended soon after it started must be able to stop this server.
    impl_->media_thread = start_serving(impl_->media_server, impl_->media_serving_ended);
  } else {
    logging::log(logging::Area::App, "media server: could not listen on 127.0.0.1; videos will not play");
  }
}

GtkShell::~GtkShell() {
  unregister_page_schemes(impl_->schemes);
  if (impl_->media_thread.joinable()) {
    impl_->media_server.stop();
    // The page's video connections are kept alive; a quit does not wait them out (a transfer
    // still running is cut: its window is going away).
    const ConnectionActivity none;
    join_ending_idle_connections(impl_->media_thread, static_cast<std::uint16_t>(impl_->media_port), none);
  }
  std::vector<GtkWidget*> open;
  for (auto& [label, window] : impl_->windows) open.push_back(window.window);
  for (GtkWidget* window : open) gtk_widget_destroy(window);  // each destroy drops its record
  std::set<guint> pending;
  {
    std::lock_guard lock(impl_->timers_mutex);
    pending.swap(impl_->timers);
  }
  for (const guint id : pending) g_source_remove(id);
  if (impl_->app) g_object_unref(impl_->app);
}

Status GtkShell::create_window(const WindowConfig& config) {
  return impl_->on_main([&] { return impl_->create(config); });
}

bool GtkShell::has_window(const std::string& label) const {
  return impl_->on_main([&] { return impl_->find(label) != nullptr; });
}

bool GtkShell::page_runs(const std::string& label) const {
  return impl_->on_main([&] {
    auto* window = impl_->find(label);
    return window != nullptr && !window->page_failed;
  });
}

namespace {
template <class F>
Status with_window(GtkShell::Impl& impl, const std::string& label, F&& change) {
  return impl.on_main([&]() -> Status {
    auto* window = impl.find(label);
    if (window == nullptr) return fail(no_window(label));
    change(GTK_WINDOW(window->window));
    return {};
  });
}
}  // namespace

namespace {
// A move asked for while the window is hidden: the window manager puts a window that was shown
// before back where it last was when it is shown again, so the move is made once more then.
constexpr const char* kMoveOnShow = "quorvane-move-on-show";
}  // namespace

Status GtkShell::show(const std::string& label) {
  return with_window(*impl_, label, [this, &label](GtkWindow* w) {
    auto* window = impl_->find(label);
    const bool hidden = !gtk_widget_get_visible(GTK_WIDGET(w));
    if (window->reveal_when_painted && hidden) impl_->veil(label, *window);
    if (hidden) impl_->begin_map_step(*window);
    gtk_widget_show(GTK_WIDGET(w));
    impl_->finish_map_step_after_paint(label, *window);
    if (auto* at = static_cast<GdkPoint*>(g_object_steal_data(G_OBJECT(w), kMoveOnShow))) {
      gtk_window_move(w, at->x, at->y);
      g_free(at);
    }
  });
}
Status GtkShell::hide(const std::string& label) {
  return with_window(*impl_, label, [this, &label](GtkWindow* w) {
    gtk_widget_hide(GTK_WIDGET(w));
    impl_->end_map_step(*impl_->find(label));
    impl_->unveil(*impl_->find(label));
    impl_->redraw_uncovered();
  });
}
Status GtkShell::unminimize(const std::string& label) {
  return with_window(*impl_, label, [](GtkWindow* w) { gtk_window_deiconify(w); });
}
Status GtkShell::set_focus(const std::string& label) {
  return with_window(*impl_, label, [](GtkWindow* w) { gtk_window_present(w); });
}
Status GtkShell::close(const std::string& label) {
  return with_window(*impl_, label, [this](GtkWindow* w) {
    gtk_widget_destroy(GTK_WIDGET(w));  // its entry leaves `windows` on the way
    impl_->redraw_uncovered();
  });
}

Result<WindowSize> GtkShell::inner_size(const std::string& label) const {
  return impl_->on_main([&]() -> Result<WindowSize> {
    auto* window = impl_->find(label);
    if (window == nullptr) return fail(no_window(label));
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window->window), &width, &height);
    int scale = gtk_widget_get_scale_factor(window->window);
    return WindowSize{width * scale, height * scale};
  });
}

Status GtkShell::set_inner_size(const std::string& label, WindowSize size) {
  return with_window(*impl_, label, [this, &label, size](GtkWindow* w) {
    int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
    const int width = std::max(1, size.width / scale), height = std::max(1, size.height / scale);
    auto* window = impl_->find(label);
    impl_->veil_resize(label, *window, WindowSize{width, height});
    if (gtk_ops::has_fixed_size(w)) {
      window->asked = WindowSize{width, height};
      if (window->map_step_pending) return;  // taken once the showing's mapping is done
      return gtk_ops::set_fixed_size(w, width, height);
    }
    // A hidden window takes its default size when it is first shown: make that this size too.
    gtk_window_set_default_size(w, width, height);
    gtk_window_resize(w, width, height);
  });
}

Status GtkShell::set_position(const std::string& label, LogicalPoint position) {
  return with_window(*impl_, label, [this, &label, position](GtkWindow* w) {
    const int x = static_cast<int>(std::lround(position.x)), y = static_cast<int>(std::lround(position.y));
    if (auto* window = impl_->find(label); window->resize_veiled) impl_->unveil(*window);
    gtk_window_move(w, x, y);
    if (gtk_widget_get_visible(GTK_WIDGET(w))) {
      g_object_set_data(G_OBJECT(w), kMoveOnShow, nullptr);
    } else {
      auto* at = g_new(GdkPoint, 1);
      *at = GdkPoint{x, y};
      g_object_set_data_full(G_OBJECT(w), kMoveOnShow, at, g_free);
    }
  });
}

namespace {
// Reads one value of a window on the main thread.
template <class T, class F>
Result<T> read_window(GtkShell::Impl& impl, const std::string& label, F&& read) {
  return impl.on_main([&]() -> Result<T> {
    auto* window = impl.find(label);
    if (window == nullptr) return fail(no_window(label));
    return read(GTK_WINDOW(window->window));
  });
}
}  // namespace

Result<PhysicalPosition> GtkShell::outer_position(const std::string& label) const {
  return read_window<PhysicalPosition>(*impl_, label, [](GtkWindow* w) -> Result<PhysicalPosition> {
    if (auto at = gtk_ops::outer_position(w)) return *at;
    return fail("window positions cannot be read on this desktop");
  });
}
Result<WindowSize> GtkShell::outer_size(const std::string& label) const {
  return read_window<WindowSize>(*impl_, label, gtk_ops::outer_size);
}
Result<OuterFrame> GtkShell::outer_frame(const std::string& label) const {
  return read_window<OuterFrame>(*impl_, label, [](GtkWindow* w) { return gtk_ops::outer_frame(w); });
}
Result<double> GtkShell::scale_factor(const std::string& label) const {
  return read_window<double>(*impl_, label,
                             [](GtkWindow* w) { return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w))); });
}
Result<bool> GtkShell::is_visible(const std::string& label) const {
  return read_window<bool>(*impl_, label, [](GtkWindow* w) { return gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE; });
}
Result<bool> GtkShell::shows_contents(const std::string& label) const {
  return impl_->on_main([&]() -> Result<bool> {
    auto* window = impl_->find(label);
    if (window == nullptr) return fail(no_window(label));
    return gtk_widget_get_visible(window->window) != FALSE && !window->veiled;
  });
}
Result<bool> GtkShell::is_focused(const std::string& label) const {
  return read_window<bool>(*impl_, label, [](GtkWindow* w) { return gtk_window_is_active(w) != FALSE; });
}
Result<std::optional<Monitor>> GtkShell::current_monitor(const std::string& label) const {
  return read_window<std::optional<Monitor>>(*impl_, label, gtk_ops::monitor_of);
}
Result<std::vector<Monitor>> GtkShell::monitors() const {
  return impl_->on_main([]() -> Result<std::vector<Monitor>> { return gtk_ops::list_monitors(); });
}
Status GtkShell::set_ignore_cursor_events(const std::string& label, bool ignore) {
  return with_window(*impl_, label, [ignore](GtkWindow* w) { gtk_ops::set_click_through(w, ignore); });
}
Status GtkShell::apply_native(const std::string& label, NativeSetting setting) {
  return with_window(*impl_, label, [setting](GtkWindow* w) { gtk_ops::apply_native(w, setting); });
}
std::optional<LogicalPoint> GtkShell::pointer_location() const {
  return impl_->on_main([] { return gtk_ops::pointer_location(); });
}
Status GtkShell::set_window_event_handler(const std::string& label, WindowEventHandler handler) {
  return impl_->on_main([&]() -> Status {
    auto* window = impl_->find(label);
    if (window == nullptr) return fail(no_window(label));
    window->handler = std::move(handler);
    return {};
  });
}

// Work queued once the application quits is dropped: the loop may never run it, and what it
// would touch is being taken down.
void GtkShell::post_main(std::function<void()> fn) {
  if (impl_->calls.closed()) return;
  queue_on_main(std::move(fn));
}

void GtkShell::post_main_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  if (impl_->calls.closed()) return;
  auto* timer = new Timer{&impl_->timers_mutex, &impl_->timers, 0, std::move(fn)};
  // Held until the id is recorded, which a timer run from the main thread meanwhile waits for.
  std::lock_guard lock(impl_->timers_mutex);
  timer->id = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_timer, timer, delete_timer);
  impl_->timers.insert(timer->id);
}

int GtkShell::run(std::function<void()> on_ready) {
  impl_->on_ready = std::move(on_ready);
  g_signal_connect(impl_->app, "activate", G_CALLBACK(+[](GApplication* app, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     if (!impl->activated) {
                       impl->activated = true;
                       g_application_hold(app);  // the app lives on with every window hidden
                       impl->install_app_menu();
                       impl->follow_compositing();
                       if (impl->on_ready) impl->on_ready();
                     } else if (impl->options.on_reopen) {
                       impl->options.on_reopen();
                     }
                   }),
                   impl_.get());
  g_signal_connect(impl_->app, "open", G_CALLBACK(+[](GApplication* app, GFile** files, gint count, gchar*, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     // A launch with links starts the application as a plain launch would.
                     if (!impl->activated) g_signal_emit_by_name(app, "activate");
                     std::vector<std::string> links;
                     for (gint i = 0; i < count; ++i) {
                       char* uri = g_file_get_uri(files[i]);
                       if (uri != nullptr) links.emplace_back(uri);
                       g_free(uri);
                     }
                     if (impl->options.on_open) impl->options.on_open(std::move(links));
                   }),
                   impl_.get());
  // Only the links go to GApplication's own argument handling; our options are read elsewhere.
  std::vector<std::string> args = {"quorvane"};
  args.insert(args.end(), impl_->options.launch_links.begin(), impl_->options.launch_links.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(impl_->app), static_cast<int>(args.size()), argv.data());
  impl_->calls.close();
  return impl_->exit_code != 0 ? impl_->exit_code : status;
}

void GtkShell::exit(int code) {
  // From the request on, threads stop waiting for the loop: the code that ends them may itself be
  // waiting for the loop to turn.
  impl_->calls.close();
  queue_on_main([this, code] {
    impl_->exit_code = code;
    g_application_quit(G_APPLICATION(impl_->app));
  });
}

void GtkShell::deliver(const std::string& label, const std::string& name, const std::string& payload_json) {
  std::string script = "window.__qoDispatchEvent && window.__qoDispatchEvent(" + nlohmann::json(name).dump() + "," +
                       payload_json + ")";
  post_main([this, label, script] {
    for (auto& [window_label, window] : impl_->windows) {
      if (!label.empty() && label != window_label) continue;
      webkit_web_view_evaluate_javascript(window.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

void GtkShell::snapshot(const std::string& label, const std::filesystem::path& png, std::function<void(Status)> done) {
  post_main([this, label, png, done = std::move(done)]() mutable {
    auto* window = impl_->find(label);
    if (window == nullptr) {
      done(fail(no_window(label)));
      return;
    }
    struct Pending {
      std::filesystem::path png;
      std::function<void(Status)> done;
    };
    webkit_web_view_get_snapshot(
        window->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (surface == nullptr) {
            pending->done(fail(error ? error->message : "snapshot failed"));
            if (error) g_error_free(error);
            return;
          }
          const cairo_status_t written = cairo_surface_write_to_png(surface, pending->png.c_str());
          cairo_surface_destroy(surface);
          if (written != CAIRO_STATUS_SUCCESS) {
            pending->done(fail(std::string("could not write the snapshot: ") + cairo_status_to_string(written)));
            return;
          }
          pending->done({});
        },
        new Pending{png, std::move(done)});
  });
}

void GtkShell::page_global_set(const std::string& assignment) {
  post_main([this, assignment] {
    for (auto& [label, window] : impl_->windows) {
      // For the page's next load, and for the page shown now.
      WebKitUserScript* script = webkit_user_script_new(assignment.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(window.view), script);
      webkit_user_script_unref(script);
      webkit_web_view_evaluate_javascript(window.view, assignment.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

void GtkShell::run_script(const std::string& label, const std::string& body,
                          std::function<void(Result<std::string>)> done) {
  if (impl_->calls.closed()) {
    done(fail(kQuitting));
    return;
  }
  post_main([this, label, body, done = std::move(done)]() mutable {
    auto* window = impl_->find(label);
    if (window == nullptr) {
      done(fail(no_window(label)));
      return;
    }
    auto* callback = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        window->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(Result<std::string>)>> finish(
              static_cast<std::function<void(Result<std::string>)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            (*finish)(fail(error ? error->message : "script failed"));
            if (error) g_error_free(error);
            return;
          }
          char* json = jsc_value_to_json(value, 0);
          (*finish)(std::string(json ? json : "null"));
          g_free(json);
          g_object_unref(value);
        },
        callback);
  });
}

}  // namespace quorvane::shell
