#include "engine/capture/x11_windows.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/capture/input_guard.hpp"
#include "engine/capture/own_windows.hpp"
#include "engine/capture/x11_input.hpp"
#include "support/fake_wm.hpp"
#include "support/xvfb.hpp"

namespace pontra::capture {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::FakeWindow;
using test::FakeWm;
using test::Xvfb;

const std::uint32_t kOwnPid = static_cast<std::uint32_t>(::getpid());

// Each test gets a fresh server, so windows, selections and the stacking list of one never reach another.
class X11Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_SESSION_TYPE", "x11", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    auto server = Xvfb::start(1920, 1080);
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    auto wm = FakeWm::start(server_->display());
    ASSERT_TRUE(wm) << wm.error().message;
    wm_ = std::move(*wm);
    state_ = x11_state_open(server_->display().c_str());
    ASSERT_NE(state_, nullptr);
  }
  void TearDown() override {
    state_.reset();
    wm_.reset();
    server_.reset();
  }

  const X11State* st() const { return state_.get(); }

  std::unique_ptr<Xvfb> server_;
  std::unique_ptr<FakeWm> wm_;
  std::unique_ptr<X11State> state_;
};

TEST_F(X11Windows, ListsVisibleWindowsTopmostFirst) {
  EXPECT_EQ(x11_window_list(st()), std::vector<WindowInfo>{});  // no stacking list: empty, not nothing

  const auto bottom = wm_->add(FakeWindow()
                                   .at(100, 80)
                                   .sized(800, 600)
                                   .titled("Terminal\0"s)
                                   .classed("gnome-terminal-server\0Gnome-terminal\0"s)
                                   .owned_by(4242)
                                   .framed(1, 1, 30, 1));
  const auto argb = wm_->add(FakeWindow().at(10, 20).sized(30, 40).titled("argb").depth32());
  const auto opaque = wm_->add(FakeWindow().titled("opaque").faded(0xFFFFFFFF));
  const auto faded = wm_->add(FakeWindow().titled("faded").faded(0x80000000));
  const auto minimised = wm_->add(FakeWindow().titled("minimised").minimised());
  const auto unmapped = wm_->add(FakeWindow().titled("unmapped").unmapped());
  const auto bare = wm_->add(FakeWindow().at(-5, 7).sized(9, 11));
  wm_->set_stacking(std::vector<std::uint32_t>{bottom, argb, opaque, faded, minimised, unmapped, bare, 0x7FFFFF});

  const auto list = x11_window_list(st());
  ASSERT_TRUE(list);
  std::vector<std::uint64_t> ids;
  for (const WindowInfo& w : *list) ids.push_back(w.id);
  // The bogus id, the hidden and the unmapped window are gone.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{bare, faded, opaque, argb, bottom}));

  const WindowInfo& d = list->back();
  EXPECT_EQ(d.x, 99);  // the frame extents widen the client area to the whole frame
  EXPECT_EQ(d.y, 50);
  EXPECT_EQ(d.w, 802);
  EXPECT_EQ(d.h, 631);
  EXPECT_EQ(d.app, "gnome terminal");
  EXPECT_EQ(d.title, "Terminal");
  EXPECT_EQ(d.pid, 4242u);
  EXPECT_TRUE(d.candidate);
  EXPECT_FALSE(d.translucent);
  EXPECT_FALSE(d.label || d.alt_rect || d.marker || d.no_mask);
  EXPECT_TRUE(d.app_extra.empty());

  EXPECT_TRUE((*list)[3].translucent);   // depth 32
  EXPECT_FALSE((*list)[2].translucent);  // opacity at full
  EXPECT_TRUE((*list)[1].translucent);   // opacity below full

  const WindowInfo& b = list->front();
  EXPECT_EQ((std::array{b.x, b.y, b.w, b.h}), (std::array{-5.0, 7.0, 9.0, 11.0}));
  EXPECT_EQ(b.pid, 0u);
  EXPECT_TRUE(b.title.empty());
  EXPECT_TRUE(b.app.empty());
}

TEST_F(X11Windows, WindowUnderAPointAndOwnWindows) {
  const auto other = wm_->add(FakeWindow().sized(600, 600).owned_by(777));
  const auto own = wm_->add(FakeWindow().at(400, 0).sized(400, 400).owned_by(kOwnPid));
  // This program's frame covers the whole screen but never counts as the window under the pointer.
  const auto frame = wm_->add(FakeWindow().sized(1920, 1080).titled(std::string(kSessionFrameTitle)).owned_by(kOwnPid));
  wm_->set_stacking(std::vector<std::uint32_t>{other, own, frame});

  struct Case {
    double x, y;
    std::optional<std::uint32_t> pid;
    bool own_x11, own_wayland;
  };
  const Case cases[] = {
      {100, 100, 777, false, true},           // under the frame, which Wayland's rule does not skip
      {500, 100, kOwnPid, true, true},        // the own window is above the other one
      {799, 399, kOwnPid, true, true},        // last pixel inside
      {800, 100, std::nullopt, false, true},  // half-open: x + w is outside
      {1000, 1000, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    EXPECT_EQ(x11_window_at(st(), c.x, c.y), c.pid);
    EXPECT_EQ(own_window_at(st(), false, c.x, c.y), c.own_x11);
    EXPECT_EQ(own_window_at(st(), true, c.x, c.y), c.own_wayland);
  }
}

TEST_F(X11Windows, InputGuardRefusesInputForOwnWindows) {
  ASSERT_TRUE(server_->set_monitors({{"left", 0, 0, 960, 1080, false}, {"right", 960, 0, 960, 1080, true}}));
  const auto other = wm_->add(FakeWindow().sized(960, 1080).owned_by(777));
  const auto own = wm_->add(FakeWindow().at(960, 0).sized(960, 1080).owned_by(kOwnPid));
  wm_->set_stacking(std::vector<std::uint32_t>{other, own});

  // Moves: display 0 is the primary (right) monitor, where this program's window is.
  EXPECT_EQ(input_target_check(st(), false, 0, MouseMove{0.25, 0.5}), "MouseMove { x: 0.25, y: 0.5 }");
  EXPECT_EQ(input_target_check(st(), false, 1, MouseMove{0.25, 0.5}), std::nullopt);
  EXPECT_TRUE(input_over_own_window(st(), false, 0, MouseMove{7, 0}));              // clamped to the last pixel, x 1919
  EXPECT_FALSE(input_over_own_window(st(), false, 1, MouseMove{7, 0}));             // x 959, still the left monitor
  EXPECT_TRUE(input_over_own_window(st(), false, 0, MouseMove{-1, std::nan("")}));  // the first pixel, (960, 0)

  // Buttons and the wheel: where the pointer is.
  x11_move_pointer(st(), 1, 0.5, 0.5);
  EXPECT_FALSE(input_over_own_window(st(), false, 0, MouseButton{0, true}));
  x11_move_pointer(st(), 0, 0.5, 0.5);
  EXPECT_TRUE(input_over_own_window(st(), false, 0, Wheel{0, 3}));
  EXPECT_EQ(x11_pointer_position(st()), (PointerPosition{1439, 539}));

  // Keys and text: the active window.
  EXPECT_EQ(input_target_check(st(), false, 0, Key{"KeyA", {}, true}), std::nullopt);  // no active window
  wm_->set_active(other);
  EXPECT_EQ(x11_active_window(st()), other);
  EXPECT_EQ(x11_active_window_pid(st()), 777u);
  EXPECT_FALSE(input_over_own_window(st(), false, 0, Text{"x"}));
  wm_->set_active(own);
  const auto refusal = input_target_check(st(), false, 0, Key{"KeyA", {}, true});
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->rfind("Key", 0), 0u);
  EXPECT_TRUE(input_over_own_window(st(), false, 0, Typed{"x"}));
  wm_->set_active(0);
  EXPECT_EQ(x11_active_window(st()), std::nullopt);  // 0 names no window
}

TEST_F(X11Windows, ActivationWaitsForTheWindowManager) {
  const auto w = wm_->add(FakeWindow().titled("target"));
  EXPECT_FALSE(x11_activate_window(st(), w, 60ms));  // nobody answers
  wm_->serve(false);
  EXPECT_FALSE(x11_activate_window(st(), w, 60ms));  // a window manager that refuses
  wm_->serve(true);
  EXPECT_TRUE(x11_activate_window(st(), w, 5s));
  EXPECT_EQ(x11_active_window(st()), w);
}

TEST_F(X11Windows, CompositorAndIdleTime) {
  EXPECT_FALSE(x11_compositor_running(st()));
  wm_->own_compositor_selection();
  EXPECT_TRUE(x11_compositor_running(st()));
  EXPECT_TRUE(compositor_running(st()));

  x11_move_pointer(st(), 0, 0.1, 0.1);
  const auto idle = x11_idle_time(st());
  ASSERT_TRUE(idle);
  EXPECT_LT(*idle, 60s);  // input just now; the server counts from its own start otherwise

  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  EXPECT_FALSE(compositor_running(st()));
  EXPECT_EQ(user_idle_time(st()), std::nullopt);
  ::setenv("XDG_SESSION_TYPE", "x11", 1);
  EXPECT_TRUE(user_idle_time(st()));
}

TEST_F(X11Windows, ShareableWindowsOverTheListing) {
  const auto small = wm_->add(FakeWindow().sized(80, 79).owned_by(5));
  const auto own = wm_->add(FakeWindow().sized(300, 300).titled("Pontra").owned_by(kOwnPid));
  const auto bank = wm_->add(FakeWindow().sized(300, 300).titled("Bank").classed("b\0Bank-App\0"s).owned_by(6));
  wm_->set_stacking(std::vector<std::uint32_t>{small, own, bank});
  const std::vector<std::uint64_t> masked{bank};
  const auto windows = shareable_windows(st(), masked, [](std::string_view app, std::string_view, std::string_view) {
    return app == "bank app" ? std::optional<std::string>("bank") : std::nullopt;
  });
  EXPECT_EQ(windows, (std::vector<ShareableWindow>{{"bank app", "Bank", bank, true, true}}));
}

TEST(X11WindowsWithoutServer, AnswerEmpty) {
  EXPECT_EQ(x11_window_list(nullptr), std::nullopt);
  EXPECT_EQ(x11_window_at(nullptr, 1, 1), std::nullopt);
  EXPECT_FALSE(own_window_at(nullptr, false, 1, 1));
  EXPECT_FALSE(own_window_at(nullptr, true, 1, 1));
  EXPECT_EQ(x11_active_window_pid(nullptr), std::nullopt);
  EXPECT_EQ(x11_pointer_position(nullptr), std::nullopt);
  EXPECT_FALSE(x11_activate_window(nullptr, 1));
  EXPECT_FALSE(x11_compositor_running(nullptr));
  EXPECT_EQ(x11_idle_time(nullptr), std::nullopt);
  EXPECT_TRUE(shareable_windows(nullptr, {}, nullptr).empty());
  EXPECT_EQ(input_target_check(nullptr, false, 0, Key{"KeyA", {}, true}), std::nullopt);
}

}  // namespace
}  // namespace pontra::capture
