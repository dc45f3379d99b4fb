// Windows by label under a private Xvfb without a window manager: placement, close and destroy, click-through.

#include <gtk/gtk.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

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

// A window manager that maps what asks to be mapped and answers no request to move or resize a window, neither by
// carrying it out nor by the synthetic answer the protocol asks for: sway treats its tiled XWayland windows so.
class SilentManager {
 public:
  SilentManager() : conn_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(conn_) != 0 || ::pipe(stop_) != 0) return;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
    xcb_generic_error_t* error =
        xcb_request_check(conn_, xcb_change_window_attributes_checked(conn_, root, XCB_CW_EVENT_MASK, &mask));
    ok_ = error == nullptr;
    std::free(error);
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~SilentManager() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : stop_) {
      if (fd >= 0) ::close(fd);
    }
    xcb_disconnect(conn_);
  }
  bool ok() const { return ok_; }
  int ignored() const { return ignored_; }

 private:
  void run() {
    pollfd fds[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
        const std::uint8_t type = ev->response_type & 0x7F;
        if (type == XCB_MAP_REQUEST) {
          xcb_map_window(conn_, reinterpret_cast<xcb_map_request_event_t*>(ev)->window);
          xcb_flush(conn_);
        } else if (type == XCB_CONFIGURE_REQUEST) {
          ++ignored_;
        }
        std::free(ev);
      }
      if (xcb_connection_has_error(conn_) != 0 || ::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
    }
  }

  xcb_connection_t* conn_;
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  std::atomic<int> ignored_{0};
  std::thread thread_;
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

// The toolkit draws nothing of a window between asking for a new size and the answer; a manager that never answers
// left the window black or stale until something else configured it. The window still draws, and says it did.
TEST_F(Windows, AWindowDrawsOnWhenTheManagerAnswersNoResize) {
  SilentManager manager;
  ASSERT_TRUE(manager.ok());
  const std::string label = "viewer-1";
  ui::WindowSetup s = at(label, 100, 100, 400, 300);
  open_probe(s);
  ASSERT_TRUE(pump_until([&] { return mapped(label) && shell_->paints(label).value_or(0) > 0; }));
  for (const ui::PhysicalSize size : {ui::PhysicalSize{520, 360}, ui::PhysicalSize{480, 320}}) {
    const int asked = manager.ignored();
    ASSERT_TRUE(shell_->set_size(label, size));
    ASSERT_TRUE(pump_until([&] { return manager.ignored() > asked; })) << "the toolkit asked for no new size";
    const std::uint64_t before = shell_->paints(label).value_or(0);
    gtk_widget_queue_draw(GTK_WIDGET(shell_->web_view(label)));
    EXPECT_TRUE(pump_until([&] { return shell_->paints(label).value_or(0) > before; }, std::chrono::seconds(10)))
        << "the window stopped drawing after asking for " << size.width << "x" << size.height;
  }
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
