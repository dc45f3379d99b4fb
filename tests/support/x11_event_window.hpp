#pragma once

// A window for input and end-to-end tests: it covers the whole screen, has the keyboard focus and records the key
// and button events it receives. It can paint a test picture (`paint`): a gradient that moves with a phase, a row of
// 16 black and white blocks that spells a counter, and four colour bars along the bottom, so that a viewer of the
// screen can tell the picture and read the counter back (`read_counter`).

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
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

// Where the picture's parts lie, in fractions of the picture; the same for every size.
struct TestPicture {
  static constexpr int kBits = 16;
  // The counter's blocks: a square of width / 40 each, the first (the highest bit) one block from the left
  // edge and one block from the top, side by side. White is 1, black is 0.
  static constexpr int kBlocksAcross = 40;
  // The colour bars fill the bottom quarter, in four equal columns: red, green, blue, yellow.
  static constexpr std::uint32_t kBars[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};
};

// The counter from a picture's luma plane (`stride` bytes a row), sampled in the middle of each block; none when
// a block is neither clearly dark nor clearly light.
std::optional<std::uint16_t> read_counter(const std::uint8_t* luma, int stride, int width, int height);

// Watches the test picture's counter on an X display, as a person's eyes would: a thread reads the counter's strip
// of the picture whose top left corner lies at x, y of the root window and which is `width` wide, with GetImage,
// and notes the wall time (epoch ms) at which each new value first shows.
class ScreenCounterWatch {
 public:
  ScreenCounterWatch(const std::string& display, double x, double y, double width);
  ~ScreenCounterWatch();
  ScreenCounterWatch(const ScreenCounterWatch&) = delete;
  ScreenCounterWatch& operator=(const ScreenCounterWatch&) = delete;
  // Each value read so far with the time it first showed.
  std::map<std::uint64_t, double> seen();
  // How many times the strip was read, and whether the server could be reached.
  std::size_t reads() const { return reads_.load(); }
  bool ok() const { return ok_; }

 private:
  std::mutex mu_;
  std::map<std::uint64_t, double> seen_;
  std::atomic<std::size_t> reads_{0};
  std::atomic<bool> stop_{false};
  bool ok_ = false;
  std::thread thread_;
};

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
  // Paints the test picture over the whole window (or the area set last, the rest black) and waits until the
  // server has it.
  void paint(std::uint16_t counter, unsigned phase = 0);
  // Where the next pictures go, in root coordinates, as over a smaller monitor of the screen.
  void set_area(int x, int y, int width, int height);
  // The last painted picture, 0x00RRGGBB a pixel, row by row over the whole screen.
  const std::vector<std::uint32_t>& pixels() const { return pixels_; }
  // Gives the keyboard focus back to the window (after another program's window took it).
  void focus();

 private:
  xcb_connection_t* conn_ = nullptr;
  std::uint32_t window_ = 0;
  std::uint32_t gc_ = 0;
  std::uint32_t pixmap_ = 0;
  int width_ = 0, height_ = 0;
  int area_x_ = 0, area_y_ = 0, area_w_ = 0, area_h_ = 0;  // 0 × 0: the whole window
  std::vector<std::uint32_t> pixels_;
};

}  // namespace pontra::test
