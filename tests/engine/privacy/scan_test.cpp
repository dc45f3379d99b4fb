#include "engine/privacy/scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "test_windows.hpp"

namespace pontra::privacy {
namespace scan_test {

using namespace std::chrono_literals;

const Rect kScreen{0, 0, 1920, 1080};

using test_windows::vault;
using test_windows::window;

std::vector<FrameRect> frame(std::vector<Rect> rects) { return rects_to_frame_units(rects, kScreen, 1920, 1080); }

// Scans on a hand-driven clock over a 1920 × 1080 screen captured at its own size.
class Scan : public ::testing::Test {
 protected:
  std::vector<FrameRect> run(const std::vector<WindowInfo>& windows, std::vector<FieldRect> fields = {}) {
    return sensitive_windows_scan(scan_, windows, fields, settings_, kScreen, 1920, 1080, clock_.now(), state_);
  }

  util::ManualClock clock_;
  PrivacySettings settings_;
  PrivacyState state_;
  MaskScanState scan_;
};

TEST_F(Scan, ManualWindowsHaveNoMinimumSizeButLabelledOnesDo) {
  settings_.manual_ids = {2};
  const auto masks = run({vault(1, {100, 100, 39, 300}), window(2, {500, 500, 10, 10})});
  EXPECT_EQ(masks, frame({{500, 500, 10, 10}}));
  EXPECT_EQ(scan_.manual_masks, frame({{500, 500, 10, 10}}));
  settings_.mask_active = false;  // the manual choice needs no switch
  EXPECT_EQ(run({window(2, {500, 500, 10, 10})}), frame({{500, 500, 10, 10}}));
}

TEST_F(Scan, BankingPagesMaskTheirContentAndPasswordManagersTheirWindow) {
  settings_.finance_active = true;
  WindowInfo page = window(1, {0, 0, 1000, 800}, "firefox", "Bank");
  page.label = "finance:mbank.pl";
  page.alt_rect = capture::WindowRect{0, 100, 1000, 700};
  WindowInfo manager = vault(2, {1100, 0, 600, 500});
  manager.alt_rect = capture::WindowRect{1100, 50, 600, 450};
  EXPECT_EQ(run({page, manager}), frame({{0, 100, 1000, 700}, {1100, 0, 600, 500}}));
  EXPECT_EQ(scan_.content_masks, (std::vector<std::pair<FrameRect, std::uint64_t>>{{frame({{0, 100, 1000, 700}})[0], 1}}));
  EXPECT_EQ(scan_.finance_masks, frame({{0, 100, 1000, 700}}));
  EXPECT_TRUE(scan_.finance_masked);
  EXPECT_TRUE(scan_.finance_on_top);

  // Each later scan comes after the 300 ms in which a window no longer masked still is.
  settings_.revealed_sites = {"mbank.pl"};  // shown on request, unless also masked by hand
  clock_.advance(1s);
  EXPECT_EQ(run({page}), std::vector<FrameRect>{});
  EXPECT_FALSE(scan_.finance_on_top);
  settings_.manual_ids = {1};
  clock_.advance(1s);
  EXPECT_EQ(run({page}), frame({{0, 0, 1000, 800}}));

  // The own settings window follows banking protection and is never a sighting.
  const WindowInfo own = window(3, {0, 0, 400, 400}, "pontra", "Ustawienia\u200b");
  clock_.advance(1s);
  EXPECT_FALSE(run({own}).empty());
  EXPECT_TRUE(scan_.visible_labels.empty());
  settings_.finance_active = false;
  clock_.advance(1s);
  EXPECT_TRUE(run({own}).empty());
}

TEST_F(Scan, AMovingWindowIsMaskedOverItsTrailAndAVanishedOneLingers) {
  for (int step = 0; step < 6; ++step) {
    run({vault(1, {100.0 + 10 * step, 100, 300, 200})});
    clock_.advance(100ms);
  }
  // The last 400 ms saw x from 120 to 150, and steps of 10 widen the box by 10 on the left and the right only.
  EXPECT_EQ(run({vault(1, {150, 100, 300, 200})}), frame({{110, 100, 350, 200}}));
  clock_.advance(500ms);
  EXPECT_EQ(run({vault(1, {150, 100, 300, 200})}), frame({{150, 100, 300, 200}}));

  clock_.advance(299ms);
  EXPECT_EQ(run({}), frame({{150, 100, 300, 200}}));
  clock_.advance(1ms);
  EXPECT_EQ(run({}), std::vector<FrameRect>{});
}

TEST_F(Scan, DialogsOfAManuallyMaskedProcessInsideItAreMaskedToo) {
  settings_.manual_ids = {2};
  WindowInfo dialog = window(1, {200, 200, 100, 100});
  dialog.pid = 77;
  WindowInfo main = window(2, {100, 100, 600, 400});
  main.pid = 77;
  EXPECT_EQ(run({dialog, main}), frame({{200, 200, 100, 100}, {100, 100, 600, 400}}));
  dialog.x = 650;  // reaching outside the main window
  clock_.advance(1s);
  EXPECT_EQ(run({dialog, main}).size(), 1u);
}

TEST_F(Scan, OnlyWindowsThatStoodStillAboveCutHoles) {
  const WindowInfo masked = vault(2, {0, 0, 1000, 500});
  const WindowInfo above = window(1, {0, 0, 500, 500});
  clock_.advance(-1s);
  run({masked});
  clock_.advance(1s);
  // Just raised: not in the previous scan, so no hole.
  EXPECT_EQ(run({above, masked}), frame({{0, 0, 1000, 500}}));
  clock_.advance(1s);
  EXPECT_EQ(run({above, masked}), frame({{500, 0, 500, 500}}));
  WindowInfo faded = above;
  faded.translucent = true;
  EXPECT_EQ(run({faded, masked}), frame({{0, 0, 1000, 500}}));
}

TEST_F(Scan, PasswordFieldsFollowTheMaskingSwitch) {
  const std::vector<FieldRect> fields{{300, 300, 200, 30, 0}};
  EXPECT_EQ(run({}, fields), frame({{300, 300, 200, 30}}));
  settings_.mask_active = false;
  EXPECT_EQ(run({}, fields), std::vector<FrameRect>{});
}

TEST_F(Scan, ALabelEntersTheRingOncePerTenSeconds) {
  test::LogCapture::get().take();
  const WindowInfo w = vault(1, {100, 100, 300, 200});
  run({w});
  run({});
  clock_.advance(5s);
  run({w});
  int logged = 0;
  for (const auto& r : test::LogCapture::get().take())
    logged += r.message == "prywatnosc: widoczne wrazliwe okno: KeePassXC" ? 1 : 0;
  EXPECT_EQ(logged, 2);
  EXPECT_EQ(state_.report(0, 0).sightings, std::vector<std::string>{"KeePassXC"});
  run({});
  clock_.advance(5s);
  run({w});
  EXPECT_EQ(state_.report(0, 0).sightings, (std::vector<std::string>{"KeePassXC", "KeePassXC"}));
}

}  // namespace scan_test
}  // namespace pontra::privacy
