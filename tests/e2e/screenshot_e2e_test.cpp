// The viewer's screenshot saved through the toolkit's own file chooser during a live session, the person taking
// longer over the chooser than the web engine keeps an idle script context: the session goes on for half a minute
// with the picture moving and the viewer's program alive. Two failed saves, the first as slow, and the file
// manager opened at once after them leave it alive as well. Each screenshot is the picture on the viewer's screen
// when it was taken, with each renderer.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/session_pair.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The web engine lets its shared script context go after this long without script traffic; an answer that comes
// later goes out through the engine's next context.
constexpr auto kEngineKeepsIdleContext = 10s;

class ShotSession : protected SessionPair {
 protected:
  // A live session drawn with the stored renderer `forced` ("" lets the page choose), the statistics closed (they
  // lie over the picture's corner, where the counter is).
  void live(const std::string& forced) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(viewer_->eval(
        "main", forced.empty() ? std::string("localStorage.removeItem('krv.renderer'); return true;")
                               : "localStorage.setItem('krv.renderer', " + quoted(forced) + "); return true;"));
    ASSERT_NO_FATAL_FAILURE(connect_and_accept(false));
    ASSERT_TRUE(wait_picture("e2e-screenshot-live")) << viewer_->diagnostics();
    ASSERT_TRUE(viewer_->eval(viewer_label_, kCounterObserver));
    ASSERT_TRUE(viewer_true(R"JS(
      const b = document.querySelector("[data-role=stats]");
      if (b && b.getAttribute("aria-pressed") === "true") b.click();
      return !!b && b.getAttribute("aria-pressed") === "false";)JS"));
  }

  // The viewer's open file chooser: whether one is open and the name it proposes; with `path`, that path typed
  // into its name field and Enter pressed.
  std::optional<std::string> chooser(const std::string& path = {}) {
    json::Value request = json::Value::object();
    request.add("op", "chooser");
    if (!path.empty()) request.add("path", path);
    const json::Value v = viewer_->call(request);
    const json::Value* open = v.find("open");
    if (!open || !open->as_bool().value_or(false)) return std::nullopt;
    const json::Value* name = v.find("name");
    return std::string(name && name->as_string() ? *name->as_string() : "");
  }

  // The screenshot button, then `path` given to the chooser it opens, after the person has looked at the chooser
  // for `linger` (the chooser is only looked at meanwhile, the pages are left alone); the note the page shows then.
  std::string shoot(const fs::path& path, std::chrono::seconds linger) {
    EXPECT_TRUE(
        viewer_->eval(viewer_label_, "document.querySelector('[data-role=shot-note]')?.remove(); return true;"));
    viewer_click("header.toolbar [data-role=shot]");
    std::optional<std::string> name;
    EXPECT_TRUE(eventually([&] { return (name = chooser()).has_value(); }, 30s, 100ms))
        << "no file chooser opened" << page_text(*viewer_, viewer_label_);
    if (!name) return {};
    EXPECT_TRUE(name->starts_with("Pontra-") && name->ends_with(".png")) << *name;
    EXPECT_FALSE(eventually([&] { return !chooser(); }, linger, 250ms)) << "the chooser went";
    EXPECT_TRUE(chooser(path.string())) << "the chooser went";
    EXPECT_TRUE(
        viewer_true("const b = document.querySelector('header.toolbar [data-role=shot]');"
                    "return !!document.querySelector('[data-role=shot-note]') && !!b && !b.disabled;",
                    30s))
        << page_text(*viewer_, viewer_label_) << viewer_->diagnostics();
    const auto text =
        viewer_->eval(viewer_label_, "return document.querySelector('[data-role=shot-note]')?.textContent;");
    return text && text->as_string() ? std::string(*text->as_string()) : std::string();
  }

  // Until `until`, every new counter painted on the host's screen shows in the viewer's picture.
  void session_goes_on(Clock::time_point until) {
    for (std::uint16_t n = 0x2001; Clock::now() < until; ++n) {
      ASSERT_TRUE(viewer_->running()) << viewer_->diagnostics();
      window_->paint(n);
      ASSERT_TRUE(viewer_true("return window.__counterLog.some(([v]) => v === " + std::to_string(n) + ");", 20s))
          << "the picture stopped at " << n << page_text(*viewer_, viewer_label_) << viewer_->diagnostics();
    }
    EXPECT_TRUE(viewer_true("return document.body.dataset.phase === 'live';", 5s))
        << page_text(*viewer_, viewer_label_);
    EXPECT_TRUE(viewer_->running()) << viewer_->diagnostics();
    EXPECT_TRUE(host_->running()) << host_->diagnostics();
    const std::string said = viewer_->diagnostics();
    EXPECT_EQ(said.find("Sanitizer"), std::string::npos) << said;
    EXPECT_EQ(said.find("runtime error:"), std::string::npos) << said;
  }
};

class ScreenshotE2e : public ::testing::Test, protected ShotSession {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(live("")); }
};

TEST_F(ScreenshotE2e, TheSessionGoesOnForHalfAMinuteAfterAScreenshotSavedThroughTheFileChooser) {
  const fs::path dir = viewer_->world().home() / "Zrzuty";
  fs::create_directories(dir);
  const fs::path shot = dir / "zrzut.png";
  const auto clicked = Clock::now();
  const std::string note = shoot(shot, kEngineKeepsIdleContext + 3s);
  EXPECT_EQ(note, "Screenshot saved: zrzut.png");
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_GT(fs::file_size(shot), 1000u);
  ASSERT_NO_FATAL_FAILURE(session_goes_on(clicked + 30s));
}

TEST_F(ScreenshotE2e, TheFilesOpenAtOnceAfterTwoFailedSaves) {
  // The chooser takes the path; making a file there fails.
  const fs::path refused = "/proc/pontra-zrzut.png";
  const std::string first = shoot(refused, kEngineKeepsIdleContext + 3s);
  const std::string second = shoot(refused, 0s);
  for (const std::string& note : {first, second}) {
    // Said in the page's words, not the system's.
    EXPECT_EQ(note, "The screenshot was not saved. The chosen folder does not exist.");
    EXPECT_EQ(note.find("pontra-zrzut.png"), std::string::npos) << note;
  }
  const auto pressed = Clock::now();
  viewer_click("header.toolbar button[data-role=files]");
  EXPECT_TRUE(
      viewer_true("return !!document.querySelector('aside.files section.pane[data-side=local] header .path');", 30s))
      << page_text(*viewer_, viewer_label_);
  ASSERT_NO_FATAL_FAILURE(session_goes_on(pressed + 10s));
}

// The stored renderer choice: "" lets the page choose.
class ScreenshotOfTheScreen : public ::testing::TestWithParam<std::string>, protected ShotSession {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(live(GetParam())); }
};

TEST_P(ScreenshotOfTheScreen, EachScreenshotIsThePictureOnTheScreenWhenItWasTaken) {
  const fs::path dir = viewer_->world().home() / "Zrzuty";
  fs::create_directories(dir);
  // Once before the renderer trial is over (where the page chooses), then twice after it.
  for (const std::uint16_t counter : {0x1357, 0x2468, 0x0F0F}) {
    // The last save's note above the picture moves it down.
    const auto box = picture_on_screen();
    ASSERT_TRUE(box) << page_text(*viewer_, viewer_label_);
    window_->paint(counter);
    ASSERT_TRUE(screen_shows(counter, *box)) << "the viewer's screen does not show " << counter;
    const fs::path shot = dir / ("zrzut-" + std::to_string(counter) + ".png");
    EXPECT_EQ(shoot(shot, 0s), "Screenshot saved: " + shot.filename().string());
    EXPECT_EQ(png_counter(shot), counter) << shot;
    if (counter == 0x1357) {
      ASSERT_TRUE(viewer_true("return !window.__viewerCounters().choosing;", 30s));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Renderers, ScreenshotOfTheScreen, ::testing::Values("", "webgl", "2d"),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           return p.param.empty() ? std::string("Chosen") : p.param == "2d" ? "Canvas2d" : "Webgl";
                         });

}  // namespace
}  // namespace pontra::test
