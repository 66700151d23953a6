// Loaded (LD_PRELOAD) into the portal's wlroots back end by with-wayland, and nowhere else.
//
// Debian 12's xdg-desktop-portal-wlr (0.7.0) refuses to start a screen cast unless the
// compositor's screencopy frame also names a dmabuf format, and a compositor without a GPU (sway's
// pixman renderer on a machine with no /dev/dri) offers shared-memory buffers only. This shim
// repeats each frame's shared-memory format as its dmabuf format. With no dmabuf modifiers to
// offer, the back end then negotiates shared memory with PipeWire, which is what such a
// compositor gives.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>
#include <wayland-client-core.h>

// zwlr_screencopy_frame_v1's events, in protocol order.
struct frame_listener {
  void (*buffer)(void*, struct wl_proxy*, uint32_t, uint32_t, uint32_t, uint32_t);
  void (*flags)(void*, struct wl_proxy*, uint32_t);
  void (*ready)(void*, struct wl_proxy*, uint32_t, uint32_t, uint32_t);
  void (*failed)(void*, struct wl_proxy*);
  void (*damage)(void*, struct wl_proxy*, uint32_t, uint32_t, uint32_t, uint32_t);
  void (*linux_dmabuf)(void*, struct wl_proxy*, uint32_t, uint32_t, uint32_t);
  void (*buffer_done)(void*, struct wl_proxy*);
};

static const struct frame_listener* original;
static struct frame_listener wrapped;

static uint32_t drm_fourcc(uint32_t shm_format) {
  if (shm_format == 0) return 0x34325241;  // ARGB8888, 'AR24'
  if (shm_format == 1) return 0x34325258;  // XRGB8888, 'XR24'
  return shm_format;                       // the other codes are the fourcc already
}

static void buffer(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width, uint32_t height,
                   uint32_t stride) {
  original->buffer(data, frame, format, width, height, stride);
  original->linux_dmabuf(data, frame, drm_fourcc(format), width, height);
}

int wl_proxy_add_listener(struct wl_proxy* proxy, void (**implementation)(void), void* data) {
  static int (*real)(struct wl_proxy*, void (**)(void), void*);
  if (!real) real = (int (*)(struct wl_proxy*, void (**)(void), void*))dlsym(RTLD_NEXT, "wl_proxy_add_listener");
  if (strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") == 0 && wl_proxy_get_version(proxy) >= 3) {
    if (!original) {
      original = (const struct frame_listener*)implementation;
      wrapped = *original;
      wrapped.buffer = buffer;
    }
    if ((const struct frame_listener*)implementation == original) {
      return real(proxy, (void (**)(void))&wrapped, data);
    }
  }
  return real(proxy, implementation, data);
}
