#include "engine/capture/x11_monitors.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/capture/session_type.hpp"
#include "engine/capture/x11_input.hpp"
#include "support/xvfb.hpp"
#include "support/xvfb_suite.hpp"

namespace pontra::capture {
namespace {

using test::XMonitor;
using test::Xvfb;

class X11Monitors : public test::XvfbSuite<X11Monitors> {
 protected:
  static void SetUpTestSuite() { start(3840, 1080); }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    // The combined entry and the geometry answer only on X11.
    ::setenv("XDG_SESSION_TYPE", "x11", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    state_ = x11_state_open(server_->display().c_str());
    ASSERT_NE(state_, nullptr);
  }

  std::unique_ptr<X11State> state_;
};

TEST_F(X11Monitors, Layouts) {
  struct Case {
    std::string what;
    std::vector<XMonitor> layout;
    std::vector<MonitorRect> monitors;
    MonitorRect box;
  };
  const Case cases[] = {
      {"primary on the right comes first",
       {{"left", 0, 0, 1920, 1080, false}, {"right", 1920, 0, 1920, 1080, true}},
       {{1920, 0, 1920, 1080, true}, {0, 0, 1920, 1080, false}},
       {0, 0, 3840, 1080, false}},
      {"negative offset widens the box upwards",
       {{"b", 1920, -200, 1280, 1024, false}, {"a", 0, 0, 1920, 1080, false}},
       {{0, 0, 1920, 1080, false}, {1920, -200, 1280, 1024, false}},
       {0, -200, 3200, 1280, false}},
      {"left to right, then top to bottom",
       {{"low", 0, 1080, 1920, 1080, false}, {"right", 1920, 0, 800, 600, false}, {"top", 0, 0, 1920, 1080, false}},
       {{0, 0, 1920, 1080, false}, {0, 1080, 1920, 1080, false}, {1920, 0, 800, 600, false}},
       {0, 0, 2720, 2160, false}},
      {"odd sizes",
       {{"a", 0, 0, 1367, 767, true}, {"b", 1367, 0, 1001, 767, false}},
       {{0, 0, 1367, 767, true}, {1367, 0, 1001, 767, false}},
       {0, 0, 2368, 767, false}},
      {"zero-sized monitors are dropped",
       {{"a", 0, 0, 1920, 1080, false}, {"flat", 1920, 0, 1920, 0, false}, {"thin", 100, 0, 0, 50, false}},
       {{0, 0, 1920, 1080, false}},
       {0, 0, 1920, 1080, false}},
      {"only zero-sized monitors: the root window",
       {{"flat", 0, 0, 1920, 0, true}, {"thin", 5, 0, 0, 80, false}},
       {{0, 0, 3840, 1080, true}},
       {0, 0, 3840, 1080, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(server_->set_monitors(c.layout));
    const X11State* st = state_.get();
    EXPECT_EQ(x11_monitors(st), c.monitors);
    EXPECT_EQ(x11_monitor_rect(st, kAllDisplays), c.box);
    EXPECT_EQ(x11_monitor_rect(st, 0), c.monitors[0]);
    EXPECT_EQ(x11_monitor_rect(st, 5), c.monitors[0]);  // past the end: the first (primary) monitor
    EXPECT_EQ(x11_display_geometry(st, 0),
              (DisplayGeometry{double(c.monitors[0].x), double(c.monitors[0].y), double(c.monitors[0].width),
                               double(c.monitors[0].height)}));

    const auto displays = x11_display_list(st);
    ASSERT_EQ(displays.size(), c.monitors.size());
    for (std::size_t i = 0; i < displays.size(); ++i) {
      EXPECT_EQ(displays[i],
                (ScreenInfo{static_cast<std::uint32_t>(i), c.monitors[i].width & ~1u, c.monitors[i].height & ~1u,
                            "Display " + std::to_string(i + 1), false, c.monitors[i].primary}));
    }
    const auto all = x11_all_displays_entry(st);
    if (c.monitors.size() > 1) {
      EXPECT_EQ(all, (ScreenInfo{kAllDisplays, c.box.width & ~1u, c.box.height & ~1u, "All displays", false, false}));
    } else {
      EXPECT_EQ(all, std::nullopt);
    }
  }
}

TEST_F(X11Monitors, WaylandSessionHasNoCombinedEntryOrGeometry) {
  ASSERT_TRUE(server_->set_monitors({{"a", 0, 0, 1920, 1080, true}, {"b", 1920, 0, 1920, 1080, false}}));
  ASSERT_TRUE(x11_all_displays_entry(state_.get()));
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  EXPECT_EQ(x11_all_displays_entry(state_.get()), std::nullopt);
  EXPECT_EQ(x11_display_geometry(state_.get(), 0), std::nullopt);
  EXPECT_EQ(x11_display_list(state_.get()).size(), 2u);  // the list itself does not look at the session type
}

TEST_F(X11Monitors, StateFindsTheHighestFreeKeyCode) {
  // The default map of the virtual server has a few key codes without symbols; the highest is the spare one.
  ASSERT_TRUE(state_->has_spare_key);
  EXPECT_GE(state_->keysyms_per_keycode, 1);
  EXPECT_NE(state_->atoms.net_wm_name, 0u);
  EXPECT_NE(state_->atoms.utf8_string, state_->atoms.net_wm_name);
}

TEST(X11NoDisplay, EverythingIsEmptyForGood) {
  // The process-wide state is built once, here, without a display; a display that appears later is not used.
  const char* outer = std::getenv("DISPLAY");
  const std::string saved = outer != nullptr ? outer : "";
  ::unsetenv("DISPLAY");
  EXPECT_EQ(x11_state(), nullptr);
  auto server = Xvfb::start(800, 600);
  ASSERT_TRUE(server) << server.error().message;
  ::setenv("DISPLAY", (*server)->display().c_str(), 1);
  EXPECT_EQ(x11_state(), nullptr);
  EXPECT_TRUE(x11_monitors().empty());
  EXPECT_EQ(x11_monitor_rect(0), std::nullopt);
  EXPECT_EQ(x11_monitor_rect(kAllDisplays), std::nullopt);
  EXPECT_TRUE(x11_display_list().empty());
  EXPECT_EQ(x11_all_displays_entry(), std::nullopt);
  EXPECT_EQ(x11_display_geometry(0), std::nullopt);
  x11_move_pointer(0, 0.5, 0.5);
  x11_fake_key(30, true);
  x11_scroll(1, 1);
  x11_type_text("a");
  if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
}

TEST(X11Connect, RefusesAMissingServerOrScreen) {
  auto server = Xvfb::start(640, 480);
  ASSERT_TRUE(server) << server.error().message;
  EXPECT_TRUE(x11_connect((*server)->display().c_str()));
  EXPECT_FALSE(x11_connect(((*server)->display() + ".1").c_str()));  // the server has one screen
  EXPECT_FALSE(x11_connect(":9999"));
  EXPECT_EQ(x11_state_open(":9999"), nullptr);
}

}  // namespace
}  // namespace pontra::capture
