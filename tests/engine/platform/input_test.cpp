#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/linux_platform.hpp"
#include "support/log_capture.hpp"

namespace pontra::platform {
namespace {

using capture::Key;
using capture::PortalCommand;
namespace cmd = capture::portal_cmd;

// A Wayland session whose portal input is a queue the test reads.
class PortalInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    auto [tx, rx] = rt::Channel<PortalCommand>();
    rx_ = std::move(rx);
    portal_ = std::make_shared<capture::PortalInput>();
    portal_->streams = {{40, 1920, 1080, 0}, {41, 1280, 720, 1}};
    portal_->input_enabled = true;
    portal_->commands = std::move(tx);
  }
  void TearDown() override { ::unsetenv("XDG_SESSION_TYPE"); }

  std::unique_ptr<LinuxPlatform> make() {
    LinuxPlatformOptions options;
    options.x11 = []() -> const capture::X11State* { return nullptr; };
    options.portal_input = [this] { return std::shared_ptr<const capture::PortalInput>(portal_); };
    return std::make_unique<LinuxPlatform>(options);
  }
  std::vector<PortalCommand> sent() {
    std::vector<PortalCommand> out;
    while (auto c = rx_.try_recv()) out.push_back(std::move(*c));
    return out;
  }

  std::shared_ptr<capture::PortalInput> portal_;
  rt::Receiver<PortalCommand> rx_;
};

PortalCommand down(std::uint32_t code) { return cmd::KeyboardKey{true, code}; }
PortalCommand up(std::uint32_t code) { return cmd::KeyboardKey{false, code}; }

// Keys as the desktop receives them, with the host's modifiers kept in step with the viewer's list.
TEST_F(PortalInput, KeyScenariosGiveExactPressAndReleaseSequences) {
  constexpr std::uint32_t kShiftL = 42, kShiftR = 54, kCtrlL = 29, kCtrlR = 97, kAltL = 56, kAltR = 100, kMetaL = 125,
                          kA = 30, kB = 48, kE = 18, kQ = 16;
  struct Case {
    const char* what;
    std::vector<Key> keys;
    std::vector<PortalCommand> sent;
  };
  const Case cases[] = {
      {"a viewer modifier is pressed around the key only; nothing stays held",
       {{"KeyA", {"Shift"}, true}, {"KeyB", {}, true}},
       {down(kShiftL), down(kA), up(kShiftL), down(kB)}},
      {"a held modifier the viewer no longer reports goes up before the next key",
       {{"ShiftLeft", {}, true}, {"KeyA", {}, true}, {"KeyB", {}, true}},
       {down(kShiftL), up(kShiftL), down(kA), down(kB)}},
      {"AltGr keeps the left Control down",
       {{"ControlLeft", {}, true}, {"AltRight", {}, true}, {"KeyQ", {}, true}},
       {down(kCtrlL), down(kAltR), down(kQ)}},
      {"the left Control alone goes up",
       {{"ControlLeft", {}, true}, {"KeyQ", {}, true}},
       {down(kCtrlL), up(kCtrlL), down(kQ)}},
      {"a held right Shift serves the viewer's Shift",
       {{"ShiftRight", {}, true}, {"KeyA", {"Shift"}, true}},
       {down(kShiftR), down(kA)}},
      {"AltGraph is covered by a held AltRight",
       {{"AltRight", {}, true}, {"KeyE", {"AltGraph"}, true}},
       {down(kAltR), down(kE)}},
      {"press order follows the list, releases run backwards; unknown names are ignored",
       {{"KeyA", {"Ctrl", "Option", "Command", "Hyper", "shift"}, true}},
       {down(kCtrlL), down(kAltL), down(kMetaL), down(kA), up(kMetaL), up(kAltL), up(kCtrlL)}},
      {"stale modifiers go up in byte order of their names",
       {{"ShiftLeft", {}, true},
        {"MetaLeft", {}, true},
        {"AltLeft", {}, true},
        {"ControlRight", {}, true},
        {"KeyA", {}, true}},
       {down(kShiftL), down(kMetaL), down(kAltL), down(kCtrlR), up(kAltL), up(kCtrlR), up(kMetaL), up(kShiftL),
        down(kA)}},
      {"modifier keys ignore the list and leave the held set on release",
       {{"ShiftLeft", {"Control"}, true}, {"ShiftLeft", {}, false}, {"KeyA", {}, true}},
       {down(kShiftL), up(kShiftL), down(kA)}},
      {"a plain key going up touches nothing else",
       {{"ControlLeft", {}, true}, {"KeyA", {"Shift"}, false}},
       {down(kCtrlL), up(kA)}},
      {"codes outside the table change nothing",
       {{"F21", {"Shift"}, true}, {"Lang1", {}, true}, {"keya", {}, true}},
       {}},
  };
  for (const Case& c : cases) {
    auto p = make();
    for (const Key& k : c.keys) p->inject_input(0, k);
    EXPECT_EQ(sent(), c.sent) << c.what;
  }
}

TEST_F(PortalInput, PointerWheelAndTextBecomePortalCommands) {
  auto p = make();
  p->inject_input(5, capture::MouseMove{0.5, 0.25});  // past the streams: the first one
  p->inject_input(1, capture::MouseMove{1.5, std::nan("")});
  for (std::uint8_t b : {0, 1, 2, 3, 4, 9}) p->inject_input(0, capture::MouseButton{b, true});
  p->inject_input_direct(0, capture::Wheel{-3.5, 120});
  p->inject_input(0, capture::Text{"a\xC4\x85"});
  EXPECT_TRUE(p->inject_input_elevated(0, capture::Typed{"\xC3\xA9"}, false));
  const std::vector<PortalCommand> expected = {
      cmd::PointerMotion{40, 960, 270}, cmd::PointerMotion{41, 1280, 0}, cmd::PointerButton{true, 272},
      cmd::PointerButton{true, 274},    cmd::PointerButton{true, 273},   cmd::PointerButton{true, 275},
      cmd::PointerButton{true, 276},    cmd::PointerButton{true, 276},   cmd::PointerAxis{-3.5, 120},
      cmd::KeyboardKeysym{97},          cmd::KeyboardKeysym{16'777'477}, cmd::KeyboardKeysym{233},
  };
  EXPECT_EQ(sent(), expected);

  portal_->streams.clear();
  p->inject_input(0, capture::MouseMove{0.5, 0.5});
  EXPECT_TRUE(sent().empty());
}

TEST_F(PortalInput, WithoutPortalInputEventsAreDroppedAndTheWarningComesOnce) {
  auto& log = test::LogCapture::get();
  log.take();
  portal_->input_enabled = false;  // a screen cast without the input part
  auto p = make();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(p->inject_input_elevated(0, Key{"KeyA", {}, true}, true));
  EXPECT_TRUE(sent().empty());

  LinuxPlatformOptions none;
  none.portal_input = [] { return nullptr; };
  LinuxPlatform q(none);
  q.inject_input(0, capture::MouseMove{0.1, 0.1});
  q.inject_input(0, capture::Text{"x"});

  const std::string line = "Wayland: brak wejscia (portal RemoteDesktop niedostepny na tym kompozytorze)";
  std::vector<std::string> warnings;
  for (const auto& r : log.take()) {
    if (r.level == log::Level::warn) warnings.push_back(r.message);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{line, line}));  // once per object
}

TEST_F(PortalInput, DisplayListFollowsTheSession) {
  auto p = make();
  portal_->streams = {{40, 1921, 1081, 0}, {41, 1280, 720, 1}};
  EXPECT_EQ(p->display_list(), (std::vector<DisplayInfo>{{0, 1920, 1080, "Display 1", false, true},
                                                         {1, 1280, 720, "Display 2", false, false}}));

  // Wayland without a portal session and without X11 monitors.
  LinuxPlatformOptions bare;
  bare.x11 = []() -> const capture::X11State* { return nullptr; };
  bare.portal_input = [] { return nullptr; };
  EXPECT_EQ(LinuxPlatform(bare).display_list(), (std::vector<DisplayInfo>{{0, 1920, 1080, "Display 1", false, true}}));
}

TEST(WheelSteps, WholeStepsLeaveTheRestAndBadDeltasCountForNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::vector<std::pair<double, double>> deltas;  // (dx, dy), all but the last only feed the remainder
    WheelSteps last;
    double rest_h, rest_v;
  };
  const Case cases[] = {
      {"50 then 50 is one step down with 20 kept", {{0, 50}, {0, 50}}, {1, 0}, 0, 20},
      {"-80 is one step up", {{0, -80}}, {-1, 0}, 0, 0},
      {"horizontal steps are signed like vertical ones", {{170, 0}}, {0, 2}, 10, 0},
      {"NaN counts as 0 and keeps the remainder", {{0, 30}, {nan, nan}}, {0, 0}, 0, 30},
      {"infinity counts as 0", {{inf, -inf}}, {0, 0}, 0, 0},
      {"a huge delta sends at most 100 steps and drops the excess", {{-1e12, 1e12}}, {100, -100}, 0, 0},
      {"after a capped event the next one starts clean", {{0, 1e12}, {0, 50}}, {0, 0}, 0, 50},
  };
  for (const Case& c : cases) {
    WheelRemainder rest;
    WheelSteps steps;
    for (const auto& [dx, dy] : c.deltas) steps = wheel_steps(rest, dx, dy);
    EXPECT_EQ(steps, c.last) << c.what;
    EXPECT_EQ(rest.h, c.rest_h) << c.what;
    EXPECT_EQ(rest.v, c.rest_v) << c.what;
  }
}

}  // namespace
}  // namespace pontra::platform
