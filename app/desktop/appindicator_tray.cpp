#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "desktop/desktop_gtk.hpp"
#include "desktop/library_window.hpp"
#include "desktop/tray_embedding.hpp"

// An indicator that never falls back to an XEmbed icon (GtkStatusIcon), for displays other than
// X11: there is no XEmbed tray there, and the icon GTK makes without one is no widget, which GTK
// complains of (criticals) whenever the indicator starts or stops falling back.
struct QoNoFallbackIndicator {
  AppIndicator parent;
};
struct QoNoFallbackIndicatorClass {
  AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(QoNoFallbackIndicator, qo_no_fallback_indicator, APP_INDICATOR_TYPE)
static void qo_no_fallback_indicator_class_init(QoNoFallbackIndicatorClass* klass) {
  klass->parent_class.fallback = nullptr;
  klass->parent_class.unfallback = nullptr;
}
static void qo_no_fallback_indicator_init(QoNoFallbackIndicator*) {}

namespace quorvane::desktop {

namespace {

// Whether GTK draws on an X server: the X11 back end's display type, looked up by its name so
// that Xlib's macros stay out of this file.
bool on_x11(GdkDisplay* display) {
  const GType x11 = g_type_from_name("GdkX11Display");
  return x11 != 0 && G_TYPE_CHECK_INSTANCE_TYPE(display, x11);
}

class AppIndicatorTray final : public TrayPort {
 public:
  AppIndicatorTray(AppIndicator* indicator, std::function<void(std::string)> on_menu)
      : indicator_(indicator), on_menu_(std::move(on_menu)) {
    // Connected to a StatusNotifier watcher, or fallen back to an XEmbed icon: each has its image.
    connection_ = g_signal_connect(indicator_, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean, gpointer data) {
                                     auto* self = static_cast<AppIndicatorTray*>(data);
                                     self->show_image();
                                   }),
                                   this);
  }
  ~AppIndicatorTray() override {
    g_signal_handler_disconnect(indicator_, connection_);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }

  Status set_menu(const std::vector<TrayEntry>& entries) override {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& entry : entries) {
      if (entry.is_separator()) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
      gtk_widget_set_sensitive(item, entry.enabled);
      g_object_set_data_full(G_OBJECT(item), "quorvane-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer data) {
                         auto* self = static_cast<AppIndicatorTray*>(data);
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(activated), "quorvane-id"));
                         if (id != nullptr && self->on_menu_) self->on_menu_(id);
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    // The indicator takes its own reference; the old menu goes with its last one.
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    return {};
  }

  Status set_icon(TrayImage image, bool) override {
    recording_ = image == TrayImage::Recording;
    show_image();
    return {};
  }

  Status set_tooltip(const std::string& text) override {
    app_indicator_set_title(indicator_, text.c_str());
    return {};
  }

 private:
  // A StatusNotifier host paints the symbolic idle icon in its panel's colours; the XEmbed icon
  // is drawn as it is, so it gets the outlined glyph that shows on any panel.
  void show_image() {
    gboolean connected = FALSE;
    g_object_get(indicator_, "connected", &connected, nullptr);
    const char* idle = connected ? kIdleSymbolicIconName : kIdleIconName;
    app_indicator_set_icon_full(indicator_, recording_ ? kRecordingIconName : idle,
                                recording_ ? "quorvane (recording)" : "quorvane");
  }

  AppIndicator* indicator_;
  std::function<void(std::string)> on_menu_;
  gulong connection_ = 0;
  bool recording_ = false;
};

}  // namespace

bool tray_shown() { return status_notifier_host_registered() || xembed_icon_shown(); }

bool xembed_tray_running() { return xembed_tray_manager_running(); }

Result<std::unique_ptr<TrayPort>> make_appindicator_tray(const std::filesystem::path& icon_folder,
                                                         std::function<void(std::string)> on_menu) {
  if (auto icons = write_tray_icons(icon_folder); !icons) return fail(icons.error());
  GdkDisplay* display = gdk_display_get_default();
  AppIndicator* indicator =
      display != nullptr && !on_x11(display)
          ? APP_INDICATOR(g_object_new(qo_no_fallback_indicator_get_type(), "id", "quorvane", "category",
                                       "ApplicationStatus", "icon-name", kIdleIconName, "icon-theme-path",
                                       icon_folder.c_str(), nullptr))
          : app_indicator_new_with_path("quorvane", kIdleIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                        icon_folder.c_str());
  if (indicator == nullptr) return fail("the tray icon could not be created");
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<TrayPort>(std::make_unique<AppIndicatorTray>(indicator, std::move(on_menu)));
}

}  // namespace quorvane::desktop
