#include "shell/keytap/x11_keys.hpp"

#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <array>

namespace pontra::keytap {
namespace {

// Caps Lock and Num Lock (Mod2 on every common keyboard map).
constexpr std::array<unsigned, 4> kLockCombos = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned kRelevant = ControlMask | Mod1Mask | ShiftMask;

struct Combo {
  KeyCode code = 0;
  unsigned modifiers = 0;
};

}  // namespace

struct X11Keys::Impl {
  GdkDisplay* display = nullptr;
  Display* xdisplay = nullptr;
  Window root = 0;
  GdkWindow* root_window = nullptr;
  Handler handler;
  std::vector<Combo> combos;

  static GdkFilterReturn filter(GdkXEvent* raw, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const XEvent* ev = static_cast<const XEvent*>(raw);
    if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const XKeyEvent& key = ev->xkey;
    for (std::size_t i = 0; i < self->combos.size(); ++i) {
      const Combo& c = self->combos[i];
      if (key.keycode != c.code || (key.state & kRelevant) != c.modifiers) continue;
      if (self->handler) self->handler(i, ev->type == KeyPress ? KeyState::pressed : KeyState::released);
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }
};

Result<std::unique_ptr<X11Keys>> X11Keys::create(Handler handler) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return fail("brak ekranu X11");
  auto impl = std::make_unique<Impl>();
  impl->display = display;
  impl->xdisplay = gdk_x11_display_get_xdisplay(display);
  impl->root_window = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  impl->root = gdk_x11_window_get_xid(impl->root_window);
  impl->handler = std::move(handler);
  gdk_window_add_filter(impl->root_window, &Impl::filter, impl.get());
  return std::unique_ptr<X11Keys>(new X11Keys(std::move(impl)));
}

X11Keys::X11Keys(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Keys::~X11Keys() {
  gdk_window_remove_filter(impl_->root_window, &Impl::filter, impl_.get());
  for (const Combo& c : impl_->combos) {
    for (unsigned lock : kLockCombos) XUngrabKey(impl_->xdisplay, c.code, c.modifiers | lock, impl_->root);
  }
  XFlush(impl_->xdisplay);
}

Result<std::size_t> X11Keys::add(unsigned long keysym, bool shift) {
  const KeyCode code = XKeysymToKeycode(impl_->xdisplay, keysym);
  if (code == 0) return fail("brak klawisza w układzie klawiatury");
  const unsigned modifiers = ControlMask | Mod1Mask | (shift ? ShiftMask : 0u);
  gdk_x11_display_error_trap_push(impl_->display);
  for (unsigned lock : kLockCombos)
    XGrabKey(impl_->xdisplay, code, modifiers | lock, impl_->root, False, GrabModeAsync, GrabModeAsync);
  XSync(impl_->xdisplay, False);
  const int error = gdk_x11_display_error_trap_pop(impl_->display);
  if (error != 0) {
    // Whatever part of the grab succeeded is given back: the combination is not ours.
    gdk_x11_display_error_trap_push(impl_->display);
    for (unsigned lock : kLockCombos) XUngrabKey(impl_->xdisplay, code, modifiers | lock, impl_->root);
    XSync(impl_->xdisplay, False);
    gdk_x11_display_error_trap_pop_ignored(impl_->display);
    char text[256] = {};
    XGetErrorText(impl_->xdisplay, error, text, sizeof text);
    return fail(text[0] ? std::string(text) : "X11 error " + std::to_string(error));
  }
  impl_->combos.push_back({code, modifiers});
  return impl_->combos.size() - 1;
}

}  // namespace pontra::keytap
