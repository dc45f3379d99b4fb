// The picture as the technician's eyes see it: the host's changing test picture read back from the viewer's own X
// display (GetImage over the picture's box), not from the web view's snapshot, which paints the page anew off the
// screen. With the renderer the page chooses, and with each one forced.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/util/child_process.hpp"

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

// The screen's atom `name`.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : 0;
  std::free(r);
  return a;
}

// Whether a window manager runs on the screen of `c`.
bool managed(xcb_connection_t* c) {
  xcb_get_selection_owner_reply_t* r =
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom(c, "WM_S0")), nullptr);
  const bool owned = r && r->owner != 0;
  std::free(r);
  return owned;
}

// The viewer's window made as large as its screen, then smaller; the host's display changed to another size and
// shape and back; then, under a window manager, the viewer's window maximised. The picture is fitted anew each
// time and the host's changes still reach the viewer's screen.
TEST_F(ScreenPictureResize, ThePictureFollowsTheWindowTheHostsDisplayAndAMaximise) {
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
  const std::uint32_t sizes[][2] = {{1600, 900}, {1000, 640}};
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

  // The host's display becomes a 1280×1024 one (the test picture within it), then its own size again.
  struct Display {
    unsigned w, h;
  };
  for (const Display d : {Display{1280, 1024}, Display{kHostW, kHostH}}) {
    window_->set_area(0, 0, static_cast<int>(d.w), static_cast<int>(d.h));
    ASSERT_TRUE(host_->world().set_monitors({{"e2e", 0, 0, d.w, d.h, true}}));
    std::optional<PictureBox> after;
    EXPECT_TRUE(eventually(
        [&] {
          window_->paint(++counter);
          after = picture_on_screen();
          return after && std::abs(after->w / after->h - double(d.w) / d.h) < 0.02;
        },
        30s))
        << "the picture did not take the shape of the host's " << d.w << "x" << d.h << " display";
    if (!after) continue;
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(screen_shows(++counter, *after)) << "host display " << d.w << "x" << d.h << ": " << counter;
  }

  // Under a window manager, maximised.
  util::ChildSpec spec;
  spec.argv = {"openbox"};
  spec.env_set = {{"DISPLAY", viewer_->world().display()}};
  spec.out = spec.err = util::ChildStdio::null;
  auto wm = util::ChildProcess::start(spec);
  ASSERT_TRUE(wm) << wm.error().message;
  ASSERT_TRUE(eventually([&] { return managed(c); }, 30s)) << "the window manager did not start";
  const auto small = picture_on_screen();
  ASSERT_TRUE(small);
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = id;
  ev.type = atom(c, "_NET_WM_STATE");
  ev.data.data32[0] = 1;  // add
  ev.data.data32[1] = atom(c, "_NET_WM_STATE_MAXIMIZED_VERT");
  ev.data.data32[2] = atom(c, "_NET_WM_STATE_MAXIMIZED_HORZ");
  ev.data.data32[3] = 1;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  std::optional<PictureBox> after, last;
  // Larger than before, and the same in two readings in a row: the window manager may grow the window in steps.
  EXPECT_TRUE(eventually(
      [&] {
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&ev));
        xcb_flush(c);
        last = after;
        after = picture_on_screen();
        return after && after->w > small->w + 1 && last && *last == *after;
      },
      30s))
      << "the maximised window's picture was not fitted anew";
  if (after) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(screen_shows(++counter, *after)) << "maximised: " << counter << ", the box " << after->x << ","
                                                   << after->y << " " << after->w << "x" << after->h << ": " << [&] {
                                                        const auto seen =
                                                            read_screen_picture(viewer_->world().display(), *after);
                                                        return !seen ? std::string("no image")
                                                                     : std::string(seen->bars ? "bars" : "no bars") +
                                                                           ", counter " +
                                                                           (seen->counter
                                                                                ? std::to_string(*seen->counter)
                                                                                : "unread");
                                                      }();
    }
  }
  xcb_disconnect(c);
  wm->kill();
}

INSTANTIATE_TEST_SUITE_P(Renderers, ScreenPictureRun, ::testing::Values("", "webgl", "2d"),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           return p.param.empty() ? std::string("Chosen") : p.param == "2d" ? "Canvas2d" : "Webgl";
                         });

}  // namespace
}  // namespace pontra::test
