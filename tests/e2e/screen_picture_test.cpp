// The picture as the technician's eyes see it: the host's changing test picture read back from the viewer's own X
// display (GetImage over the picture's box), not from the web view's snapshot, which paints the page anew off the
// screen. With the renderer the page chooses, and with each one forced.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>

#include "e2e/session_pair.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

// The stored renderer choice: "" lets the page choose.
class ScreenPictureRun : public ::testing::TestWithParam<std::string>, protected SessionPair {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }
};

TEST_P(ScreenPictureRun, TheHostsChangingPictureReachesTheViewersScreen) {
  const std::string& forced = GetParam();
  ASSERT_TRUE(viewer_->eval(
      "main", forced.empty() ? std::string("localStorage.removeItem('krv.renderer'); return true;")
                             : "localStorage.setItem('krv.renderer', " + quoted(forced) + "); return true;"));
  ASSERT_NO_FATAL_FAILURE(connect_and_accept(false));
  ASSERT_TRUE(wait_picture("e2e-screen-" + (forced.empty() ? std::string("chosen") : forced)));
  // The statistics lie over the picture's corner, where the counter is.
  ASSERT_TRUE(viewer_true(R"JS(
    const b = document.querySelector("[data-role=stats]");
    if (b && b.getAttribute("aria-pressed") === "true") b.click();
    return !!b && b.getAttribute("aria-pressed") === "false";)JS"));
  const auto box = picture_on_screen();
  ASSERT_TRUE(box) << page_text(*viewer_, viewer_label_);
  // Three pictures in a row, each read off the X display, the last ones once the renderer is settled.
  std::uint16_t counter = 4000;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(screen_shows(++counter, *box)) << "the viewer's screen does not show picture " << counter << ": " <<
        [&] {
          const auto seen = read_screen_picture(viewer_->world().display(), *box);
          return !seen ? std::string("no image")
                       : std::string(seen->bars ? "bars" : "no bars") + ", counter " +
                             (seen->counter ? std::to_string(*seen->counter) : "unread");
        }() << page_text(*viewer_, viewer_label_)
                                               << viewer_->diagnostics();
  }
  ASSERT_TRUE(viewer_true("return document.body.dataset.renderer !== undefined;"));
  const auto kind = viewer_->eval(viewer_label_, "return document.body.dataset.renderer;");
  ASSERT_TRUE(kind && kind->as_string());
  if (!forced.empty()) {
    EXPECT_EQ(std::string(*kind->as_string()), forced);
  }
  // Once the page has settled on a renderer (its trial over), the picture still follows the host.
  ASSERT_TRUE(viewer_true("return !window.__viewerCounters().choosing;", 30s));
  if (forced.empty()) {
    // The choice heard from the screen how many of each renderer's pictures reached it.
    EXPECT_TRUE(
        viewer_true("const s = window.__viewerCounters().trial.screen;"
                    "return !!s && s.webgl > 0 && s['2d'] > 0;"))
        << [&] {
             const auto v = viewer_->eval(viewer_label_, "return JSON.stringify(window.__viewerCounters().trial);");
             return v && v->as_string() ? std::string(*v->as_string()) : std::string("?");
           }();
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(screen_shows(++counter, *box)) << "after the choice: " << counter;
}

// The top-level window of `display` that lies exactly at `info`'s place and size, or none.
xcb_window_t window_at(xcb_connection_t* c, const AppWindowInfo& info) {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (!tree) return 0;
  xcb_window_t found = 0;
  const xcb_window_t* kids = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, kids[i]), nullptr);
    if (g && g->x == info.x && g->y == info.y && g->width == info.width && g->height == info.height) found = kids[i];
    std::free(g);
  }
  std::free(tree);
  return found;
}

class ScreenPictureResize : public ::testing::Test, protected SessionPair {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }
};

// The viewer's window made smaller, then as large as its screen: the picture is fitted anew each time and the
// host's changes still reach the screen.
TEST_F(ScreenPictureResize, ThePictureFollowsTheViewerWindowsSize) {
  ASSERT_NO_FATAL_FAILURE(connect_and_accept(false));
  ASSERT_TRUE(wait_picture("e2e-screen-resize"));
  ASSERT_TRUE(viewer_true(R"JS(
    const b = document.querySelector("[data-role=stats]");
    if (b && b.getAttribute("aria-pressed") === "true") b.click();
    return !!b && b.getAttribute("aria-pressed") === "false";)JS"));
  const auto before = picture_on_screen();
  ASSERT_TRUE(before);
  std::uint16_t counter = 7000;
  ASSERT_TRUE(screen_shows(++counter, *before));
  const auto win = viewer_window();
  ASSERT_TRUE(win);
  xcb_connection_t* c = xcb_connect(viewer_->world().display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const xcb_window_t id = window_at(c, *win);
  ASSERT_NE(id, 0u) << "the viewer's window is not found on its display";
  const std::uint32_t sizes[][2] = {{1000, 640}, {1600, 900}};
  for (const auto& size : sizes) {
    const std::uint32_t geometry[] = {0, 0, size[0], size[1]};
    xcb_configure_window(c, id,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         geometry);
    xcb_flush(c);
    std::optional<PictureBox> after;
    EXPECT_TRUE(eventually(
        [&] {
          after = picture_on_screen();
          return after && std::abs(after->w - before->w) > 1 && after->x + after->w <= size[0] + 1;
        },
        30s))
        << "the picture was not fitted to " << size[0] << "x" << size[1];
    if (!after) continue;
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(screen_shows(++counter, *after)) << "at " << size[0] << "x" << size[1] << ": " << counter;
  }
  xcb_disconnect(c);
}

INSTANTIATE_TEST_SUITE_P(Renderers, ScreenPictureRun, ::testing::Values("", "webgl", "2d"),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           return p.param.empty() ? std::string("Chosen") : p.param == "2d" ? "Canvas2d" : "Webgl";
                         });

}  // namespace
}  // namespace pontra::test
