#include "support/x11_text_window.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/util/utf8.hpp"
#include "support/x11_event_window.hpp"

namespace pontra::test {
namespace {

// The character of a key symbol: printable Latin-1 symbols are their code points, Unicode symbols are 2²⁴ plus
// theirs; U+FFFD for anything else (no symbol, function keys, the legacy non-Latin-1 tables).
char32_t keysym_char(std::uint32_t sym) {
  if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) return sym;
  if (sym >= 0x1000100 && sym <= 0x110FFFF) return sym - 0x1000000;
  return 0xFFFD;
}

}  // namespace

X11TextWindow::X11TextWindow(const std::string& display)
    : conn_(xcb_connect(display.c_str(), nullptr)), ctl_(xcb_connect(display.c_str(), nullptr)) {
  if (xcb_connection_has_error(conn_) != 0 || xcb_connection_has_error(ctl_) != 0) return;
  const xcb_setup_t* setup = xcb_get_setup(conn_);
  min_keycode_ = setup->min_keycode;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
  const std::uint32_t id = xcb_generate_id(conn_);
  const std::uint32_t values[] = {screen->black_pixel, XCB_EVENT_MASK_KEY_PRESS};
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, id, screen->root, 0, 0, screen->width_in_pixels,
                    screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  xcb_map_window(conn_, id);
  fetch_map();
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  window_ = id;
  focus();
  thread_ = std::thread([this] { run(); });
}

X11TextWindow::~X11TextWindow() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (window_ != 0) {
    xcb_destroy_window(conn_, window_);
    x11_sync(conn_);
  }
  xcb_disconnect(ctl_);
  xcb_disconnect(conn_);
}

void X11TextWindow::focus() {
  xcb_set_input_focus(ctl_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
  x11_sync(ctl_);
}

std::string X11TextWindow::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

std::size_t X11TextWindow::presses() const {
  std::lock_guard lock(mu_);
  return presses_;
}

void X11TextWindow::fetch_map() {
  const xcb_setup_t* setup = xcb_get_setup(conn_);
  const int count = setup->max_keycode - setup->min_keycode + 1;
  auto* reply =
      xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, setup->min_keycode, count), nullptr);
  if (reply == nullptr) return;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  map_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
  per_code_ = reply->keysyms_per_keycode;
  std::free(reply);
}

void X11TextWindow::press(const xcb_key_press_event_t& ev) {
  std::uint32_t sym = 0;
  if (per_code_ > 0 && ev.detail >= min_keycode_) {
    const std::size_t row = static_cast<std::size_t>(ev.detail - min_keycode_) * per_code_;
    const bool shift = (ev.state & XCB_MOD_MASK_SHIFT) != 0 && per_code_ > 1;
    if (row + per_code_ <= map_.size()) sym = map_[row + (shift ? 1 : 0)];
    if (sym == 0 && row < map_.size()) sym = map_[row];
  }
  std::lock_guard lock(mu_);
  ++presses_;
  util::utf8_append(text_, keysym_char(sym));
  log_ += fmt::format("{:x}/{:x}/{:x} ", ev.detail, ev.state, sym);
}

std::string X11TextWindow::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

void X11TextWindow::run() {
  pollfd fds[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
      const std::uint8_t type = ev->response_type & 0x7F;
      if (type == XCB_MAPPING_NOTIFY) {
        if (reinterpret_cast<const xcb_mapping_notify_event_t*>(ev)->request == XCB_MAPPING_KEYBOARD) fetch_map();
      } else if (type == XCB_KEY_PRESS) {
        press(*reinterpret_cast<const xcb_key_press_event_t*>(ev));
      }
      std::free(ev);
    }
    if (xcb_connection_has_error(conn_) != 0) return;
    if (::poll(fds, 2, -1) < 0) continue;
    if ((fds[1].revents & POLLIN) != 0) return;
  }
}

}  // namespace pontra::test
