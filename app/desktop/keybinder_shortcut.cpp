#include <gtk/gtk.h>
#include <keybinder.h>

#include <fmt/format.h>

#include "desktop/desktop_gtk.hpp"
#include "desktop/portal_shortcut.hpp"

namespace quorvane::desktop {

namespace {

constexpr const char* kRecordKeys = "<Super><Shift>R";

void on_keys(const char*, void* data) { (*static_cast<std::function<void()>*>(data))(); }

}  // namespace

Status bind_record_shortcut(std::function<void()> on_press) {
  // keybinder grabs on the X server, so it needs the X11 backend; Wayland lets no program grab
  // keys, and the desktop's portal binds the shortcut where it offers that.
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkX11Display") != 0) {
    // Kept for the process's life: the portal's session (and the binding) lasts as long.
    static std::unique_ptr<PortalShortcut> portal;
    auto bound = PortalShortcut::bind(std::move(on_press));
    if (!bound) return fail(fmt::format("global shortcuts need an X11 display or the desktop's GlobalShortcuts portal ({})", bound.error()));
    portal = std::move(*bound);
    return {};
  }
  keybinder_init();
  // Cooked matching takes Shift as consumed by the letter (R, not Shift+r) and never matches a
  // combination with Shift; the raw key and modifiers do.
  keybinder_set_use_cooked_accelerators(FALSE);
  auto* handler = new std::function<void()>(std::move(on_press));
  // keybinder reports presses only, which is all the shortcut acts on.
  const gboolean bound = keybinder_bind_full(kRecordKeys, on_keys, handler,
                                             +[](void* data) { delete static_cast<std::function<void()>*>(data); });
  if (!bound) return fail("Super+Shift+R is held by another program");
  return {};
}

}  // namespace quorvane::desktop
