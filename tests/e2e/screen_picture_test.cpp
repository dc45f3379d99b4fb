// The picture as the technician's eyes see it: the host's changing test picture read back from the viewer's own X
// display (GetImage over the picture's box), not from the web view's snapshot, which paints the page anew off the
// screen. With the renderer the page chooses, and with each one forced.

#include <gtest/gtest.h>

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
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(screen_shows(++counter, *box)) << "after the choice: " << counter;
}

INSTANTIATE_TEST_SUITE_P(Renderers, ScreenPictureRun, ::testing::Values("", "webgl", "2d"),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           return p.param.empty() ? std::string("Chosen") : p.param == "2d" ? "Canvas2d" : "Webgl";
                         });

}  // namespace
}  // namespace pontra::test
