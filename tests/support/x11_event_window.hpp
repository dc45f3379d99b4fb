#pragma once

// A window for input tests: it covers the whole screen, has the keyboard focus and records the key and button
// events it receives.

#include <xcb/xcb.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace pontra::test {

struct XInputEvent {
  std::uint8_t type;    // XCB_KEY_PRESS .. XCB_BUTTON_RELEASE
  std::uint8_t detail;  // key code or button
  std::uint16_t state;  // modifier state of key events; 0 for buttons
  bool operator==(const XInputEvent&) const = default;
};
std::ostream& operator<<(std::ostream& os, const XInputEvent& e);

// A round trip on `conn`: afterwards the server has handled everything sent on it before.
void x11_sync(xcb_connection_t* conn);

class X11EventWindow {
 public:
  explicit X11EventWindow(const std::string& display);
  ~X11EventWindow();
  X11EventWindow(const X11EventWindow&) = delete;
  X11EventWindow& operator=(const X11EventWindow&) = delete;

  bool ok() const { return window_ != 0; }
  std::uint32_t id() const { return window_; }
  // The events that arrived since the last call; `injector` is synced first.
  std::vector<XInputEvent> take(xcb_connection_t* injector);
  // The pointer in root coordinates, after syncing `injector`.
  std::pair<int, int> pointer(xcb_connection_t* injector);
  xcb_connection_t* conn() const { return conn_; }

 private:
  xcb_connection_t* conn_ = nullptr;
  std::uint32_t window_ = 0;
};

}  // namespace pontra::test
