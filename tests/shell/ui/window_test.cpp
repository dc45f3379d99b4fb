// Windows by label under a private Xvfb without a window manager: placement, close and destroy, click-through.

#include <gtk/gtk.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>

#include "engine/util/json.hpp"
#include "shell/ui/shell_fixture.hpp"

// Last: Xlib's macros would break the headers above.
#include <gdk/gdkx.h>

namespace pontra::test {
namespace {

// The server's own view of a window: its position on the root window and its size.
struct XGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

class Windows : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    xcb_ = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(xcb_), 0);
  }
  void TearDown() override {
    xcb_disconnect(xcb_);
    ShellTest::TearDown();
  }

  XGeometry geometry(std::string_view label) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(shell_->gtk_window(label)));
    const xcb_window_t id = static_cast<xcb_window_t>(gdk_x11_window_get_xid(g));
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(xcb_)).data->root;
    XGeometry out;
    if (auto* geo = xcb_get_geometry_reply(xcb_, xcb_get_geometry(xcb_, id), nullptr)) {
      out.width = geo->width;
      out.height = geo->height;
      std::free(geo);
    }
    if (auto* t = xcb_translate_coordinates_reply(xcb_, xcb_translate_coordinates(xcb_, id, root, 0, 0), nullptr)) {
      out.x = t->dst_x;
      out.y = t->dst_y;
      std::free(t);
    }
    return out;
  }

  void click_at(int x, int y) {
    // The shell's own requests (input shapes) reach the server before the click does.
    gdk_display_sync(gdk_display_get_default());
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(xcb_)).data->root;
    xcb_test_fake_input(xcb_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, static_cast<int16_t>(x),
                        static_cast<int16_t>(y), 0);
    xcb_test_fake_input(xcb_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(xcb_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(xcb_);
  }

  bool mapped(std::string_view label) { return gtk_widget_get_mapped(GTK_WIDGET(shell_->gtk_window(label))); }

  xcb_connection_t* xcb_ = nullptr;
};

ui::WindowSetup at(std::string label, int x, int y, int width, int height) {
  ui::WindowSetup s;
  s.label = std::move(label);
  s.page = "probe.html";
  s.position = ui::PhysicalPoint{x, y};
  s.size = {width, height};
  return s;
}

TEST_F(Windows, OverlayAppearsWhereItWasPlacedWithItsSize) {
  ui::WindowSetup s = at("ink-7", 130, 90, 300, 200);
  s.transparent = true;
  s.always_on_top = true;
  s.decorated = false;
  s.all_workspaces = true;
  s.skip_taskbar = true;
  ASSERT_TRUE(shell_->create_window(s));
  ASSERT_TRUE(pump_until([&] {
    if (!mapped("ink-7")) return false;
    const XGeometry g = geometry("ink-7");
    return g.width == 300 && g.height == 200;
  }));
  const XGeometry g = geometry("ink-7");
  EXPECT_NEAR(g.x, 130, 1);
  EXPECT_NEAR(g.y, 90, 1);
  EXPECT_EQ(*shell_->inner_size("ink-7"), (ui::PhysicalSize{300, 200}));
  auto inner = shell_->inner_position("ink-7");
  ASSERT_TRUE(inner);
  EXPECT_NEAR(inner->x, 130, 1);
  EXPECT_NEAR(inner->y, 90, 1);
  EXPECT_FALSE(gtk_window_get_decorated(shell_->gtk_window("ink-7")));

  ASSERT_TRUE(shell_->set_position("ink-7", {400, 300}));
  ASSERT_TRUE(shell_->set_size("ink-7", {240, 160}));
  ASSERT_TRUE(pump_until([&] {
    const XGeometry m = geometry("ink-7");
    return std::abs(m.x - 400) <= 1 && std::abs(m.y - 300) <= 1 && m.width == 240 && m.height == 160;
  }));

  const auto monitors = shell_->monitors();
  ASSERT_FALSE(monitors.empty());
  EXPECT_EQ(monitors[0].size, (ui::PhysicalSize{1280, 1024}));
}

TEST_F(Windows, HiddenWindowStaysHiddenUntilShown) {
  ui::WindowSetup s = at("frame-0", 0, 0, 200, 100);
  s.visible = false;
  open_probe(s);  // a hidden page still loads and runs
  EXPECT_FALSE(*shell_->is_visible("frame-0"));
  ASSERT_TRUE(shell_->show("frame-0"));
  ASSERT_TRUE(pump_until([&] { return mapped("frame-0"); }));
  ASSERT_TRUE(shell_->hide("frame-0"));
  EXPECT_FALSE(*shell_->is_visible("frame-0"));
  EXPECT_FALSE(shell_->show("no-such-window"));
}

TEST_F(Windows, CloseRequestOnMainHidesItAndDestroyFiresOnce) {
  close_requested_ = [this](std::string_view label) {
    if (label != "main") return false;
    EXPECT_TRUE(shell_->hide("main"));
    return true;
  };
  open_probe(at("main", 10, 10, 300, 200));
  open_probe(at("viewer-1", 400, 10, 300, 200));

  ASSERT_TRUE(shell_->request_close("main"));
  ASSERT_TRUE(pump_until([&] { return !*shell_->is_visible("main"); }));
  EXPECT_TRUE(shell_->has_window("main"));
  EXPECT_TRUE(destroyed_.empty());

  // The page's own close goes through the same request; this one is not kept, so the page may be gone before
  // its script returns.
  ASSERT_TRUE(run_js_closing("viewer-1", "(await import('/assets/bridge.js')).invoke('plugin:window|close');"));
  ASSERT_TRUE(pump_until([&] { return !shell_->has_window("viewer-1"); }));

  ASSERT_TRUE(shell_->destroy("main"));
  EXPECT_FALSE(shell_->has_window("main"));
  EXPECT_FALSE(shell_->destroy("main"));
  EXPECT_EQ(destroyed_, (std::vector<std::string>{"viewer-1", "main"}));
}

TEST_F(Windows, ClickThroughWindowLetsTheClickReachTheWindowBelow) {
  open_probe(at("main", 200, 200, 300, 300));
  ui::WindowSetup top = at("frame-0", 200, 200, 300, 300);
  top.click_through = true;
  top.decorated = false;
  top.transparent = true;
  open_probe(top);
  ASSERT_TRUE(pump_until([&] { return mapped("main") && mapped("frame-0"); }));

  click_at(350, 350);
  ASSERT_TRUE(pump_until([&] { return !reports("test_click").empty(); }));
  EXPECT_EQ(reports("test_click")[0].window, "main");

  // The same window without click-through takes the click itself.
  ASSERT_TRUE(shell_->set_click_through("frame-0", false));
  click_at(360, 360);
  ASSERT_TRUE(pump_until([&] { return reports("test_click").size() == 2; }));
  EXPECT_EQ(reports("test_click")[1].window, "frame-0");
}

}  // namespace
}  // namespace pontra::test
