#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "desktop/desktop_gtk.hpp"

namespace quorvane::desktop {

namespace {

class AppIndicatorTray final : public TrayPort {
 public:
  AppIndicatorTray(AppIndicator* indicator, std::function<void(std::string)> on_menu)
      : indicator_(indicator), on_menu_(std::move(on_menu)) {}
  ~AppIndicatorTray() override {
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
    // No template images here: the idle glyph is drawn in black for light panels.
    const bool recording = image == TrayImage::Recording;
    app_indicator_set_icon_full(indicator_, recording ? kRecordingIconName : kIdleIconName,
                                recording ? "quorvane (recording)" : "quorvane");
    return {};
  }

  Status set_tooltip(const std::string& text) override {
    app_indicator_set_title(indicator_, text.c_str());
    return {};
  }

 private:
  AppIndicator* indicator_;
  std::function<void(std::string)> on_menu_;
};

}  // namespace

Result<std::unique_ptr<TrayPort>> make_appindicator_tray(const std::filesystem::path& icon_folder,
                                                         std::function<void(std::string)> on_menu) {
  if (auto icons = write_tray_icons(icon_folder); !icons) return fail(icons.error());
  AppIndicator* indicator =
      app_indicator_new_with_path("quorvane", kIdleIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                  icon_folder.c_str());
  if (indicator == nullptr) return fail("the tray icon could not be created");
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<TrayPort>(std::make_unique<AppIndicatorTray>(indicator, std::move(on_menu)));
}

}  // namespace quorvane::desktop
