#include "engine/capture/x11_input.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/capture/x11_monitors.hpp"
#include "engine/log/log.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::capture {
namespace {

constexpr std::string_view kLogTarget = "krv_core::linux_x11";
// How long a remapping of the spare key stays before the key is pressed, and the press before the next remapping.
// A program reads a press through its own copy of the key map, fetched after the server announced the change: one
// that gets to it later than the next remapping reads the next character, or nothing once the key is cleared. At
// 12 ms a busy machine lost and changed characters; 30 ms leaves a reader 60 ms.
constexpr auto kMappingSettle = std::chrono::milliseconds(30);

// Sending a request of a missing extension would close the shared connection, so the injectors look first.
xcb_connection_t* xtest_connection(const X11State* state) {
  if (state == nullptr) return nullptr;
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(state->conn(), &xcb_test_id);
  return xtest != nullptr && xtest->present != 0 ? state->conn() : nullptr;
}

// Requests are sent checked and their errors dropped as they arrive, so no one has to read them off the
// shared connection's event queue.
void fake_input(xcb_connection_t* conn, const X11State& state, std::uint8_t type, std::uint8_t detail,
                std::int16_t x = 0, std::int16_t y = 0) {
  const xcb_void_cookie_t cookie =
      xcb_test_fake_input_checked(conn, type, detail, XCB_CURRENT_TIME, state.root, x, y, 0);
  xcb_discard_reply(conn, cookie.sequence);
}

void map_spare_key(xcb_connection_t* conn, const X11State& state, std::uint32_t keysym) {
  const std::vector<xcb_keysym_t> syms(state.keysyms_per_keycode, keysym);
  const xcb_void_cookie_t cookie =
      xcb_change_keyboard_mapping_checked(conn, 1, state.spare_key, state.keysyms_per_keycode, syms.data());
  xcb_discard_reply(conn, cookie.sequence);
}

// A round trip: when it returns, the server has handled every request sent before it.
void wait_for_server(xcb_connection_t* conn) {
  xcb_generic_error_t* error = nullptr;
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), &error));
  std::free(error);
}

std::int16_t to_root_coordinate(double v) {
  return static_cast<std::int16_t>(std::trunc(std::clamp(v, -32768.0, 32767.0)));
}

double unit_clamp(double v) {
  if (!(v >= 0.0)) return 0.0;  // NaN too: the value comes from the viewer
  return v > 1.0 ? 1.0 : v;
}

}  // namespace

void x11_move_pointer(const X11State* state, std::uint32_t display, double x, double y) {
  xcb_connection_t* conn = xtest_connection(state);
  if (conn == nullptr) return;
  const auto rect = x11_monitor_rect(state, display);
  if (!rect) return;
  const double px = rect->x + unit_clamp(x) * (static_cast<double>(rect->width) - 1);
  const double py = rect->y + unit_clamp(y) * (static_cast<double>(rect->height) - 1);
  fake_input(conn, *state, XCB_MOTION_NOTIFY, 0, to_root_coordinate(px), to_root_coordinate(py));
  xcb_flush(conn);
}

void x11_fake_key(const X11State* state, std::uint16_t evdev_code, bool down) {
  xcb_connection_t* conn = xtest_connection(state);
  if (conn == nullptr) return;
  const std::uint32_t code = std::uint32_t{evdev_code} + 8;
  const auto keycode = static_cast<std::uint8_t>(code >= 255 ? 255 : code);
  fake_input(conn, *state, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode);
  xcb_flush(conn);
}

void x11_fake_button(const X11State* state, std::uint8_t button, bool down) {
  xcb_connection_t* conn = xtest_connection(state);
  if (conn == nullptr) return;
  fake_input(conn, *state, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button);
  xcb_flush(conn);
}

void x11_scroll(const X11State* state, std::int32_t vertical, std::int32_t horizontal) {
  xcb_connection_t* conn = xtest_connection(state);
  if (conn == nullptr) return;
  auto clicks = [&](std::int32_t steps, std::uint8_t positive, std::uint8_t negative) {
    const std::uint8_t button = steps > 0 ? positive : negative;
    const std::uint32_t count = steps < 0 ? 0u - static_cast<std::uint32_t>(steps) : static_cast<std::uint32_t>(steps);
    for (std::uint32_t i = 0; i < count; ++i) {
      fake_input(conn, *state, XCB_BUTTON_PRESS, button);
      fake_input(conn, *state, XCB_BUTTON_RELEASE, button);
    }
  };
  clicks(vertical, 5, 4);
  clicks(horizontal, 7, 6);
  xcb_flush(conn);
}

void x11_type_text(const X11State* state, std::string_view text) {
  xcb_connection_t* conn = xtest_connection(state);
  if (conn == nullptr) return;
  if (!state->has_spare_key) {
    log::warn(kLogTarget, "X11: brak wolnego klawisza do wpisania tekstu");
    return;
  }
  // There is one spare key code; two texts typed at once would fight over its mapping.
  static std::mutex typing;
  std::lock_guard lock(typing);
  for (char32_t c : util::utf8_code_points(text)) {
    map_spare_key(conn, *state, unicode_keysym(c));
    wait_for_server(conn);
    std::this_thread::sleep_for(kMappingSettle);
    fake_input(conn, *state, XCB_KEY_PRESS, state->spare_key);
    fake_input(conn, *state, XCB_KEY_RELEASE, state->spare_key);
    wait_for_server(conn);
    std::this_thread::sleep_for(kMappingSettle);
  }
  map_spare_key(conn, *state, 0);
  xcb_flush(conn);
}

}  // namespace pontra::capture
