#include "x11/standin_tray.hpp"

#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <thread>

namespace quorvane::testing {

struct StandInTray::Loop {
  explicit Loop(bool takes) : takes_icons(takes) {
    x = XOpenDisplay(nullptr);
    if (x == nullptr) return;
    const Window root = DefaultRootWindow(x);
    window = XCreateSimpleWindow(x, root, 0, 0, 240, 30, 0, 0, 0x202020);
    XMapWindow(x, window);
    const Atom selection = XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False);
    opcode = XInternAtom(x, "_NET_SYSTEM_TRAY_OPCODE", False);
    xembed = XInternAtom(x, "_XEMBED", False);
    XSetSelectionOwner(x, selection, window, CurrentTime);
    owned = XGetSelectionOwner(x, selection) == window;
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = XInternAtom(x, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = static_cast<long>(selection);
    manager.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(x, root, False, StructureNotifyMask, &manager);
    XSync(x, False);
    thread = std::thread([this] { serve(); });
  }
  ~Loop() {
    stop = true;
    if (thread.joinable()) thread.join();
    if (x != nullptr) XCloseDisplay(x);
  }

  void serve() {
    pollfd fd{ConnectionNumber(x), POLLIN, 0};
    while (!stop) {
      while (XPending(x) > 0) {
        XEvent event;
        XNextEvent(x, &event);
        // SYSTEM_TRAY_REQUEST_DOCK (opcode 0) names the icon's window.
        if (event.type != ClientMessage || event.xclient.message_type != opcode || event.xclient.data.l[1] != 0) {
          continue;
        }
        const Window icon = static_cast<Window>(event.xclient.data.l[2]);
        if (takes_icons) {
          XAddToSaveSet(x, icon);
          XReparentWindow(x, icon, window, 4, 4);
          XMapWindow(x, icon);
          XEvent notify{};
          notify.xclient.type = ClientMessage;
          notify.xclient.window = icon;
          notify.xclient.message_type = xembed;
          notify.xclient.format = 32;
          notify.xclient.data.l[0] = CurrentTime;
          notify.xclient.data.l[1] = 0;  // XEMBED_EMBEDDED_NOTIFY
          notify.xclient.data.l[3] = static_cast<long>(window);
          XSendEvent(x, icon, False, NoEventMask, &notify);
          XSync(x, False);
        }
        ++requests;
      }
      ::poll(&fd, 1, 20);
    }
  }

  const bool takes_icons;
  Display* x = nullptr;
  Window window = 0;
  Atom opcode = 0, xembed = 0;
  bool owned = false;
  std::atomic<bool> stop{false};
  std::atomic<int> requests{0};
  std::thread thread;
};

StandInTray::StandInTray(bool takes_icons) : loop_(std::make_unique<Loop>(takes_icons)) {}
StandInTray::~StandInTray() = default;
bool StandInTray::running() const { return loop_->owned; }
int StandInTray::dock_requests() const { return loop_->requests; }

}  // namespace quorvane::testing
