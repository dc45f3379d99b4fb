// Drags over real windows: the run-event handler hands viewer-window drags to the clipboard offers, which answer
// the window the drag happened over and no other; and a real drag with the pointer, from a drag source of the
// test's own onto a viewer window, whose enter, leave and drop reach its page.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/util/json.hpp"
#include "shell/app/run_events.hpp"
#include "shell/core/app.hpp"
#include "shell/ui/shell_fixture.hpp"

namespace pontra::test {
namespace {

class ClipxDrag : public ShellTest {
 protected:
  void SetUp() override {
    // The shell's drag reports take the program's own road to the run-event handler.
    events_.file_drag = [this](std::string_view label, ui::FileDragPhase phase, const std::vector<std::string>& paths) {
      if (app_) app::on_run_event(*app_, app::file_drag_event(label, phase, paths));
    };
    ShellTest::SetUp();
    app_ = std::make_unique<app::App>(std::vector<std::string>{"pontra"}, *context_);
    app_->set_shell(shell_.get());
    // Side by side, so that the pointer finds each one; no window manager moves them.
    const std::pair<const char*, ui::PhysicalPoint> windows[] = {
        {"main", {0, 500}}, {"viewer-a", {0, 0}}, {"viewer-b", {400, 0}}};
    for (const auto& [label, at] : windows) {
      ui::WindowSetup s;
      s.label = label;
      s.page = "probe.html";
      s.size = {320, 240};
      s.position = at;
      open_probe(s);
    }
  }
  void TearDown() override {
    app_.reset();
    ShellTest::TearDown();
  }
  void drag(const std::string& label, app::DragPhase phase, std::vector<std::string> paths) {
    app::on_run_event(*app_, app::run_event::FileDrag{label, app::DragEvent{phase, std::move(paths)}});
  }
  // The "clipx-drag" payloads each window received, as "<window> <payload>", window by window in arrival order.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    for (const auto& r : reports("test_event")) {
      const json::Value* event = r.args.find("event");
      if (event && event->is_string() && *event->if_string() == "clipx-drag") {
        out.push_back(r.window + " " + json::write(*r.args.find("payload")));
      }
    }
    std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
      return a.substr(0, a.find(' ')) < b.substr(0, b.find(' '));
    });
    return out;
  }

  std::unique_ptr<app::App> app_;
};

TEST_F(ClipxDrag, PhasesReachOnlyTheViewerWindowUnderTheDrag) {
  using app::DragPhase;
  drag("main", DragPhase::enter, {"/tmp/a"});
  drag("main", DragPhase::drop, {"/tmp/a"});
  drag("viewer-a", DragPhase::enter, {});  // nothing to offer: no event
  drag("viewer-a", DragPhase::enter, {"/tmp/a", "/tmp/b"});
  drag("viewer-a", DragPhase::over, {"/tmp/a", "/tmp/b"});
  drag("viewer-a", DragPhase::drop, {"/tmp/a", "/tmp/b"});
  drag("viewer-b", DragPhase::drop, {});
  drag("viewer-b", DragPhase::leave, {});
  // Events to one page arrive in order: once this "ping" is in, a drag event to the main window would be too.
  shell_->emit_to("main", "ping", "{}");
  ASSERT_TRUE(pump_until([&] { return received().size() == 4 && has_report("test_event", "main"); }))
      << received().size();
  EXPECT_EQ(received(), (std::vector<std::string>{
                            R"(viewer-a {"phase":"enter","token":null})",
                            R"(viewer-a {"phase":"drop","token":0})",
                            R"(viewer-b {"phase":"leave","token":null})",
                            R"(viewer-b {"phase":"leave","token":null})",
                        }));
  auto pick = clipx::clipx_take_pick(app_->clipx(), 0);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->roots, (std::vector<std::filesystem::path>{"/tmp/a", "/tmp/b"}));
  EXPECT_FALSE(clipx::clipx_take_pick(app_->clipx(), 1)) << "the main window's drop registers nothing";
}

// The drag source's answers: two file URIs, one with an escaped space.
void offer_uris(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  const char* uris[] = {"file:///tmp/a", "file:///tmp/b%20c", nullptr};
  gtk_selection_data_set_uris(data, const_cast<char**>(uris));
}
gboolean note_press(GtkWidget*, GdkEvent*, gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return FALSE;
}
void note_drag_begin(GtkWidget*, GdkDragContext*, gpointer flag) { *static_cast<bool*>(flag) = true; }

// A drag source window of the test's own, offering file URIs, moved and dropped with real pointer events.
class PointerDrag : public ClipxDrag {
 protected:
  void SetUp() override {
    ClipxDrag::SetUp();
    if (HasFatalFailure()) return;
    xcb_ = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(xcb_), 0);
    source_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(source_), 120, 120);
    gtk_window_move(GTK_WINDOW(source_), kSourceX - 60, kSourceY - 60);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source_), box);
    GtkTargetEntry target{const_cast<char*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(offer_uris), nullptr);
    g_signal_connect(box, "button-press-event", G_CALLBACK(note_press), &pressed_);
    g_signal_connect(box, "drag-begin", G_CALLBACK(note_drag_begin), &dragging_);
    gtk_widget_show_all(source_);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(source_); }));
  }
  void TearDown() override {
    if (xcb_) {
      if (button_down_) fake(XCB_BUTTON_RELEASE, 1);
      xcb_disconnect(xcb_);
    }
    if (source_) gtk_widget_destroy(source_);
    ClipxDrag::TearDown();
  }

  void fake(std::uint8_t type, std::uint8_t detail, int x = 0, int y = 0) {
    gdk_display_sync(gdk_display_get_default());
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(xcb_)).data->root;
    xcb_test_fake_input(xcb_, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? root : XCB_NONE,
                        static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
    xcb_flush(xcb_);
    if (type == XCB_BUTTON_PRESS) button_down_ = true;
    if (type == XCB_BUTTON_RELEASE) button_down_ = false;
  }
  void move_to(int x, int y) { fake(XCB_MOTION_NOTIFY, 0, x, y); }
  // Moves the pointer there, a step at a time, until the page of viewer-a has received `count` drag events.
  bool move_until(int x, int y, std::size_t count) {
    for (int step = 0; step < 50; ++step) {
      move_to(x + step % 2, y);
      if (pump_until([&] { return received().size() >= count; }, std::chrono::milliseconds(200))) return true;
    }
    return false;
  }

  static constexpr int kSourceX = 960, kSourceY = 660;
  xcb_connection_t* xcb_ = nullptr;
  GtkWidget* source_ = nullptr;
  bool pressed_ = false;
  bool dragging_ = false;
  bool button_down_ = false;
};

TEST_F(PointerDrag, EnterLeaveAndDropReachThePageUnderThePointer) {
  move_to(kSourceX, kSourceY);
  ASSERT_TRUE(pump_until([&] {
    if (!pressed_ && !button_down_) fake(XCB_BUTTON_PRESS, 1);
    return pressed_;
  }));
  for (int step = 1; step <= 50 && !dragging_; ++step) {
    move_to(kSourceX - 2 * step, kSourceY - 2 * step);
    pump_until([&] { return dragging_; }, std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(dragging_) << "the drag did not begin";

  ASSERT_TRUE(move_until(160, 120, 1)) << "no enter";
  EXPECT_EQ(received(), std::vector<std::string>{R"(viewer-a {"phase":"enter","token":null})"});
  // Away over the bare screen: the highlight must go.
  ASSERT_TRUE(move_until(1100, 300, 2)) << "no leave";
  EXPECT_EQ(received()[1], R"(viewer-a {"phase":"leave","token":null})");

  ASSERT_TRUE(move_until(160, 120, 3)) << "no second enter";
  fake(XCB_BUTTON_RELEASE, 1);
  ASSERT_TRUE(pump_until([&] { return received().size() >= 4; })) << received().size();
  EXPECT_EQ(received(), (std::vector<std::string>{
                            R"(viewer-a {"phase":"enter","token":null})",
                            R"(viewer-a {"phase":"leave","token":null})",
                            R"(viewer-a {"phase":"enter","token":null})",
                            R"(viewer-a {"phase":"drop","token":0})",
                        }));
  auto pick = clipx::clipx_take_pick(app_->clipx(), 0);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->roots, (std::vector<std::filesystem::path>{"/tmp/a", "/tmp/b c"}));
}

}  // namespace
}  // namespace pontra::test
