#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/capture/x11_monitors.hpp"
#include "engine/capture/x11_windows.hpp"
#include "engine/platform/linux_platform.hpp"
#include "support/fake_wm.hpp"
#include "support/x11_event_window.hpp"
#include "support/xvfb.hpp"
#include "support/x11_platform_suite.hpp"

namespace pontra::platform {
namespace {

using capture::Key;
using test::XInputEvent;

constexpr std::uint16_t kShift = XCB_MOD_MASK_SHIFT;
constexpr std::uint16_t kControl = XCB_MOD_MASK_CONTROL;
// X key codes: Linux input event code + 8.
constexpr std::uint8_t kShiftL = 50, kCtrlL = 37, kA = 38, kB = 56, kW = 25;

XInputEvent press(std::uint8_t key, std::uint16_t state = 0) { return {XCB_KEY_PRESS, key, state}; }
XInputEvent release(std::uint8_t key, std::uint16_t state = 0) { return {XCB_KEY_RELEASE, key, state}; }

bool queue_empty(const capture::X11State& state) {
  test::x11_sync(state.conn());
  xcb_generic_event_t* event = xcb_poll_for_event(state.conn());
  std::free(event);
  return event == nullptr;
}

// Two monitors side by side, the primary on the left; a focused window that records what arrives.
class PlatformX11 : public test::X11PlatformSuite<PlatformX11> {
 protected:
  static void SetUpTestSuite() { start(3840, 1080, test::two_monitors()); }
};

TEST_F(PlatformX11, KeysArriveWithTheViewersModifiers) {
  platform_->inject_input(0, Key{"KeyA", {"Shift"}, true});
  platform_->inject_input(0, Key{"KeyA", {"Shift"}, false});
  EXPECT_EQ(received(),
            (std::vector<XInputEvent>{press(kShiftL), press(kA, kShift), release(kShiftL, kShift), release(kA)}));

  // A left Shift the viewer pressed and whose release got lost goes up before the next plain key.
  platform_->inject_input(0, Key{"ShiftLeft", {"Shift"}, true});
  platform_->inject_input(0, Key{"KeyB", {}, true});
  platform_->inject_input(0, Key{"KeyB", {}, false});
  EXPECT_EQ(received(), (std::vector<XInputEvent>{press(kShiftL), release(kShiftL, kShift), press(kB), release(kB)}));
}

TEST_F(PlatformX11, PointerButtonsAndWheelOnTwoMonitors) {
  EXPECT_EQ(platform_->display_list(), capture::x11_display_list(state_.get()));
  EXPECT_EQ(platform_->display_list().size(), 2u);
  ASSERT_TRUE(platform_->all_displays_entry());
  EXPECT_EQ(platform_->all_displays_entry()->w, 3840u);

  platform_->inject_input(1, capture::MouseMove{0.5, 0.5});
  EXPECT_EQ(window_->pointer(state_->conn()), (std::pair<int, int>{1920 + 959, 539}));
  platform_->inject_input(0, capture::MouseMove{1, 1});
  EXPECT_EQ(window_->pointer(state_->conn()), (std::pair<int, int>{1919, 1079}));

  for (std::uint8_t b : {0, 1, 2, 3, 4}) {
    platform_->inject_input(0, capture::MouseButton{b, true});
    platform_->inject_input(0, capture::MouseButton{b, false});
  }
  std::vector<XInputEvent> buttons;
  for (std::uint8_t x : {1, 2, 3, 8, 9}) {
    buttons.push_back({XCB_BUTTON_PRESS, x, 0});
    buttons.push_back({XCB_BUTTON_RELEASE, x, 0});
  }
  EXPECT_EQ(received(), buttons);

  platform_->inject_input(0, capture::Wheel{0, 50});
  EXPECT_TRUE(received().empty());
  platform_->inject_input(0, capture::Wheel{-80, 50});  // one step left, and with the kept 50 one down
  EXPECT_EQ(
      received(),
      (std::vector<XInputEvent>{
          {XCB_BUTTON_PRESS, 5, 0}, {XCB_BUTTON_RELEASE, 5, 0}, {XCB_BUTTON_PRESS, 6, 0}, {XCB_BUTTON_RELEASE, 6, 0}}));
}

TEST_F(PlatformX11, WaylandWithoutPortalListsTheX11Monitors) {
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  EXPECT_EQ(platform_->display_list(), capture::x11_display_list(state_.get()));
  EXPECT_EQ(platform_->display_list().size(), 2u);
}

TEST_F(PlatformX11, TypingAndTheClipboardLeaveNoEventsOnTheSharedConnection) {
  ASSERT_TRUE(queue_empty(*state_));
  // The clipboard works on a connection of its own; typing's MappingNotify events are taken away.
  ::setenv("DISPLAY", server_->display().c_str(), 1);
  EXPECT_FALSE(platform_->clipboard_concealed());
  platform_->set_clipboard_text("x");
  EXPECT_TRUE(queue_empty(*state_));
  platform_->inject_input(0, capture::Text{"ab"});
  EXPECT_TRUE(queue_empty(*state_));
  EXPECT_EQ(received().size(), 4u);
}

TEST_F(PlatformX11, CloseWindowActivatesItAndSendsControlW) {
  auto wm = test::FakeWm::start(server_->display());
  ASSERT_TRUE(wm) << wm.error().message;
  (*wm)->serve(true);
  const std::uint64_t target = window_->id();

  EXPECT_FALSE(platform_->close_window(std::uint64_t{1} << 32 | target));  // no such X11 window
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(cell_->load(), 0u);

  clock_.set_wall(util::Clock::wall_time_point(std::chrono::milliseconds(1'700'000'123'456)));
  EXPECT_TRUE(platform_->close_window(target));
  EXPECT_EQ(capture::x11_active_window(state_.get()), target);
  EXPECT_EQ(cell_->load(), 1'700'000'123'456u);
  EXPECT_EQ(received(),
            (std::vector<XInputEvent>{press(kCtrlL), press(kW, kControl), release(kCtrlL, kControl), release(kW)}));
}

}  // namespace
}  // namespace pontra::platform
