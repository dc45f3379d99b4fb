#pragma once

// Pointer and key input faked on one X display through XTEST, each request waited for.

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdint>
#include <string>

#include "support/x11_event_window.hpp"

namespace pontra::test {

class XTest {
 public:
  explicit XTest(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~XTest() { xcb_disconnect(c_); }
  bool ok() const { return xcb_connection_has_error(c_) == 0; }
  void move(int x, int y) { send(XCB_MOTION_NOTIFY, 0, x, y); }
  void click(int x, int y) {
    move(x, y);
    send(XCB_BUTTON_PRESS, 1);
    send(XCB_BUTTON_RELEASE, 1);
  }
  void key(std::uint8_t code) {
    send(XCB_KEY_PRESS, code);
    send(XCB_KEY_RELEASE, code);
  }

 private:
  void send(std::uint8_t type, std::uint8_t detail, int x = 0, int y = 0) {
    xcb_test_fake_input(c_, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? root_ : XCB_NONE,
                        static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
    x11_sync(c_);
  }
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
};

}  // namespace pontra::test
