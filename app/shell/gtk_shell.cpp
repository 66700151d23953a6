#include "shell/gtk_shell.hpp"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <httplib.h>

#include <future>
#include <map>
#include <thread>

#include "frontend/embedded_assets.hpp"
#include "runtime/log.hpp"
#include "shell/invoke_key.hpp"
#include "shell/media_http.hpp"
#include "shell/media_scheme.hpp"

namespace quorvane::shell {
namespace {

constexpr const char* kAppScheme = "quorvane";
constexpr const char* kPageOrigin = "quorvane://localhost/";
// The shell's own command for a native open dialog; it never reaches the command surface.
constexpr const char* kOpenDialogCommand = "plugin:dialog|open";
// Answers up to this size are handed to WebKit from memory; larger ones stream through a pipe.
constexpr uint64_t kInMemoryBody = 4u << 20;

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

}  // namespace

struct GtkShell::Impl {
  struct Window {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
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
  std::function<void()> on_ready;
  bool activated = false;
  int exit_code = 0;
  // Media elements load library files from here (see media_http.hpp); the key guards it.
  httplib::Server media_server;
  std::thread media_thread;
  std::string media_key = make_invoke_key();
  int media_port = -1;

  Impl(GtkShell& s, GtkShellOptions o) : self(s), options(std::move(o)) {}

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // Runs fn on the main thread and waits for its result.
  template <class F>
  auto on_main(F&& fn) -> decltype(fn()) {
    if (on_main_thread()) return fn();
    std::packaged_task<decltype(fn())()> task(std::forward<F>(fn));
    auto result = task.get_future();
    self.post_main([&task] { task(); });
    return result.get();
  }

  Window* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }

  void register_schemes() {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, kAppScheme, &Impl::serve_asset, this, nullptr);
    webkit_web_context_register_uri_scheme(context, "media", &Impl::serve_media, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const char* scheme : {kAppScheme, "media"}) {
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
  }

  static void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    const EmbeddedAsset* asset = find_embedded_asset(path);
    if (asset == nullptr) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file: %s", path.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    std::string bytes = decompress_asset(*asset);
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    std::string mime(asset->mime_type);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes.size()), mime.c_str());
    g_object_unref(stream);
    g_bytes_unref(data);
  }

  static void serve_media(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    MediaRequest media{webkit_uri_scheme_request_get_http_method(request) ? webkit_uri_scheme_request_get_http_method(request) : "GET",
                       webkit_uri_scheme_request_get_uri(request), std::nullopt};
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      if (const char* range = soup_message_headers_get_one(headers, "Range")) media.range = range;
    }
    auto folder = impl->options.library_folder ? impl->options.library_folder() : std::nullopt;
    g_object_ref(request);
    auto work = [impl, request, media, folder]() mutable {
      auto response = std::make_shared<MediaResponse>(folder ? media_scheme_response(media, *folder) : media_scheme_not_ready());
      GInputStream* stream = impl->body_stream(response);
      impl->self.post_main([request, response, stream] { finish_media(request, *response, stream); });
    };
    if (impl->options.runtime) {
      impl->options.runtime->spawn_blocking(std::move(work));
    } else {
      work();
    }
  }

  // Small bodies are read into memory; large ones are pumped through a pipe on the blocking pool
  // so a long recording is never held whole.
  GInputStream* body_stream(const std::shared_ptr<MediaResponse>& response) {
    if (response->body.size() <= kInMemoryBody || options.runtime == nullptr) {
      std::string bytes(response->body.size(), '\0');
      size_t done = 0;
      while (done < bytes.size()) {
        auto n = response->body.read(std::span<char>(bytes.data() + done, bytes.size() - done));
        if (!n || *n == 0) break;
        done += *n;
      }
      bytes.resize(done);
      GBytes* data = g_bytes_new(bytes.data(), bytes.size());
      GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
      g_bytes_unref(data);
      return stream;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return g_memory_input_stream_new();
    options.runtime->spawn_blocking([response, write_fd = fds[1]] {
      char buffer[1 << 16];
      for (;;) {
        auto n = response->body.read(buffer);
        if (!n || *n == 0) break;
        size_t written = 0;
        while (written < *n) {
          ssize_t w = ::write(write_fd, buffer + written, *n - written);
          if (w <= 0) {
            ::close(write_fd);
            return;  // the page stopped reading
          }
          written += static_cast<size_t>(w);
        }
      }
      ::close(write_fd);
    });
    return g_unix_input_stream_new(fds[0], TRUE);
  }

  static void finish_media(WebKitURISchemeRequest* request, const MediaResponse& response, GInputStream* stream) {
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string content_type;
    for (const auto& [name, value] : response.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
      if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) content_type = value;
    }
    // The page's own origin may read library files (thumbnails, waveforms, range reads).
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "quorvane://localhost");
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    // Set after the headers, which would otherwise replace it.
    if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(answer, content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_object_unref(request);
  }

  // {cmd, args, key} from a page: checked against the key, then handed to the command surface.
  static gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* page = static_cast<PageContext*>(data);
    Impl* impl = page->impl;
    char* text = jsc_value_to_json(message, 0);
    auto document = strict_json::parse_noting_duplicates(text ? text : "null");
    g_free(text);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    webkit_script_message_reply_ref(reply);
    auto answer = [impl, context, reply](bool ok, std::string json_text) {
      impl->self.post_main([context, reply, body = reply_json(ok, json_text)] {
        JSCValue* value = jsc_value_new_from_json(context, body.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    };
    auto text_member = [&](const char* key) -> std::optional<std::string> {
      if (!document || !document->value.is_object()) return std::nullopt;
      auto it = document->value.find(key);
      if (it == document->value.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto key = text_member("key");
    if (!key || !invoke_key_matches(impl->self.invoke_key(), *key)) {
      answer(false, nlohmann::json("invalid invoke key").dump());
      return TRUE;
    }
    if (!text_member("cmd")) {
      answer(false, nlohmann::json("the message must be {\"cmd\": text, \"args\": object, \"key\": text}").dump());
      return TRUE;
    }
    auto& value = document->value;
    if (value["cmd"] == kOpenDialogCommand) {
      impl->open_file_dialog(page->label, value.contains("args") ? value["args"] : nlohmann::json::object(), answer);
      return TRUE;
    }
    commands::Invoke invoke;
    invoke.command = value["cmd"].get<std::string>();
    nlohmann::json args = value.contains("args") ? std::move(value["args"]) : nlohmann::json::object();
    invoke.payload = strict_json::Document{std::move(args), std::move(document->duplicates)};
    invoke.window_label = page->label;
    invoke.reply = std::make_shared<commands::ReplyChannel>(answer);
    impl->options.dispatch(std::move(invoke));
    return TRUE;
  }

  // The shell's own open dialog: {multiple?, title?} → the chosen paths, or null when cancelled.
  // Names that are not valid UTF-8 cannot travel as JSON text and are left out.
  void open_file_dialog(const std::string& label, const nlohmann::json& args, std::function<void(bool, std::string)> answer) {
    Window* parent = find(label);
    std::string title = args.contains("title") && args["title"].is_string() ? args["title"].get<std::string>() : "Open";
    bool multiple = args.contains("multiple") && args["multiple"].is_boolean() && args["multiple"].get<bool>();
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), parent ? GTK_WINDOW(parent->window) : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    auto* pending = new std::function<void(bool, std::string)>(std::move(answer));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       std::unique_ptr<std::function<void(bool, std::string)>> reply(
                           static_cast<std::function<void(bool, std::string)>*>(data));
                       nlohmann::json paths = nullptr;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         paths = nlohmann::json::array();
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                         for (GSList* item = files; item != nullptr; item = item->next) {
                           auto* name = static_cast<char*>(item->data);
                           if (g_utf8_validate(name, -1, nullptr)) paths.push_back(name);
                           g_free(name);
                         }
                         g_slist_free(files);
                       }
                       (*reply)(true, paths.dump());
                       g_object_unref(dialog);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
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

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* page = static_cast<PageContext*>(data);
    page->impl->windows.erase(page->label);
  }

  Status create(const WindowConfig& config) {
    if (windows.contains(config.label)) return fail("a window with the label `" + config.label + "` already exists");
    GtkWidget* window = app && g_application_get_is_registered(G_APPLICATION(app)) ? gtk_application_window_new(app)
                                                                                  : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    if (config.min_width > 0 || config.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = config.min_width;
      hints.min_height = config.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorated);
    gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string globals = "window.__QO_INVOKE_KEY__=" + nlohmann::json(self.invoke_key()).dump() +
                          ";window.__QO_WINDOW_LABEL__=" + nlohmann::json(config.label).dump() + ";";
    if (media_port > 0) {
      globals += "window.__QO_MEDIA_BASE__=" + nlohmann::json("http://127.0.0.1:" + std::to_string(media_port) + "/media/").dump() +
                 ";window.__QO_MEDIA_KEY__=" + nlohmann::json(media_key).dump() + ";";
    }
    WebKitUserScript* script = webkit_user_script_new(globals.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    auto* page = new PageContext{this, config.label};
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "qoInvoke", nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "qoEmit", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::qoInvoke", G_CALLBACK(on_invoke), page);
    g_signal_connect(content, "script-message-with-reply-received::qoEmit", G_CALLBACK(on_emit), page);

    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    g_object_unref(content);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), page,
                          [](gpointer data, GClosure*) { delete static_cast<PageContext*>(data); }, GConnectFlags(0));
    std::string uri = std::string(kPageOrigin) + "index.html#" + config.route;
    webkit_web_view_load_uri(view, uri.c_str());
    gtk_widget_show(GTK_WIDGET(view));
    if (config.visible) gtk_widget_show(window);
    windows.emplace(config.label, Window{window, view});
    return {};
  }
};

GtkShell::GtkShell(GtkShellOptions options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {
  // Without a session bus there is no one to be unique against.
  GApplicationFlags flags = g_getenv("DBUS_SESSION_BUS_ADDRESS") ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
  impl_->app = gtk_application_new(impl_->options.application_id.c_str(), flags);
  impl_->register_schemes();
  add_media_route(impl_->media_server, [key = impl_->media_key] { return key; }, impl_->options.library_folder);
  impl_->media_port = impl_->media_server.bind_to_any_port("127.0.0.1");
  if (impl_->media_port > 0) {
    impl_->media_thread = std::thread([impl = impl_.get()] { impl->media_server.listen_after_bind(); });
  } else {
    logging::log(logging::Area::App, "media server: could not listen on 127.0.0.1; videos will not play");
  }
}

GtkShell::~GtkShell() {
  if (impl_->media_thread.joinable()) {
    impl_->media_server.stop();
    impl_->media_thread.join();
  }
  std::vector<GtkWidget*> open;
  for (auto& [label, window] : impl_->windows) open.push_back(window.window);
  for (GtkWidget* window : open) gtk_widget_destroy(window);  // each destroy drops its record
  if (impl_->app) g_object_unref(impl_->app);
}

Status GtkShell::create_window(const WindowConfig& config) {
  return impl_->on_main([&] { return impl_->create(config); });
}

bool GtkShell::has_window(const std::string& label) const {
  return impl_->on_main([&] { return impl_->find(label) != nullptr; });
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

Status GtkShell::show(const std::string& label) {
  return with_window(*impl_, label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}
Status GtkShell::hide(const std::string& label) {
  return with_window(*impl_, label, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}
Status GtkShell::unminimize(const std::string& label) {
  return with_window(*impl_, label, [](GtkWindow* w) { gtk_window_deiconify(w); });
}
Status GtkShell::set_focus(const std::string& label) {
  return with_window(*impl_, label, [](GtkWindow* w) { gtk_window_present(w); });
}
Status GtkShell::close(const std::string& label) {
  return with_window(*impl_, label, [](GtkWindow* w) { gtk_widget_destroy(GTK_WIDGET(w)); });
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
  return with_window(*impl_, label, [size](GtkWindow* w) {
    int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
    gtk_window_resize(w, std::max(1, size.width / scale), std::max(1, size.height / scale));
  });
}

void GtkShell::post_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)), delete_function);
}

void GtkShell::post_main_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_once,
                     new std::function<void()>(std::move(fn)), delete_function);
}

int GtkShell::run(std::function<void()> on_ready) {
  impl_->on_ready = std::move(on_ready);
  g_signal_connect(impl_->app, "activate", G_CALLBACK(+[](GApplication* app, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     if (!impl->activated) {
                       impl->activated = true;
                       g_application_hold(app);  // the app lives on with every window hidden
                       if (impl->on_ready) impl->on_ready();
                     } else if (impl->options.on_reopen) {
                       impl->options.on_reopen();
                     }
                   }),
                   impl_.get());
  int status = g_application_run(G_APPLICATION(impl_->app), 0, nullptr);
  return impl_->exit_code != 0 ? impl_->exit_code : status;
}

void GtkShell::exit(int code) {
  post_main([this, code] {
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

void GtkShell::run_script(const std::string& label, const std::string& body,
                          std::function<void(Result<std::string>)> done) {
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
