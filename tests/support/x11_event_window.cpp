#include "support/x11_event_window.hpp"

#include <cstdlib>

namespace pontra::test {

std::ostream& operator<<(std::ostream& os, const XInputEvent& e) {
  return os << "{" << int(e.type) << ", " << int(e.detail) << ", " << e.state << "}";
}

void x11_sync(xcb_connection_t* conn) {
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
}

X11EventWindow::X11EventWindow(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
  if (xcb_connection_has_error(conn_) != 0) return;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  window_ = xcb_generate_id(conn_);
  const std::uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                             XCB_EVENT_MASK_BUTTON_RELEASE;
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, screen->width_in_pixels,
                    screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK,
                    &mask);
  xcb_map_window(conn_, window_);
  x11_sync(conn_);
  xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
  x11_sync(conn_);
}

X11EventWindow::~X11EventWindow() {
  if (window_ != 0) {
    xcb_destroy_window(conn_, window_);
    x11_sync(conn_);
  }
  xcb_disconnect(conn_);
}

std::vector<XInputEvent> X11EventWindow::take(xcb_connection_t* injector) {
  x11_sync(injector);
  x11_sync(conn_);
  std::vector<XInputEvent> out;
  while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(conn_)) {
    const std::uint8_t type = ev->response_type & 0x7F;
    if (type >= XCB_KEY_PRESS && type <= XCB_BUTTON_RELEASE) {
      const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(ev);
      // Only key events are compared with their modifier state; buttons 6 and 7 have no state bits.
      const bool key = type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE;
      out.push_back({type, k->detail, key ? k->state : std::uint16_t{0}});
    }
    std::free(ev);
  }
  return out;
}

std::pair<int, int> X11EventWindow::pointer(xcb_connection_t* injector) {
  x11_sync(injector);
  auto* reply = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, window_), nullptr);
  if (reply == nullptr) return {-1, -1};
  std::pair<int, int> at{reply->root_x, reply->root_y};
  std::free(reply);
  return at;
}

}  // namespace pontra::test
