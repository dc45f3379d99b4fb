#include "engine/privacy/filter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/platform/platform.hpp"
#include "engine/privacy/settings.hpp"
#include "test_windows.hpp"

namespace pontra::privacy {
namespace filter_test {

using namespace std::chrono_literals;

I420Frame picture(std::uint64_t w, std::uint64_t h, std::uint8_t fill = 200) {
  I420Frame f;
  f.width = w;
  f.height = h;
  f.data.assign(w * h * 3 / 2, fill);
  return f;
}

using test_windows::vault;

// A filter driven by hand: a scripted window list, a sink that keeps what it gets, a 64 × 64 display.
class Filter : public ::testing::Test {
 protected:
  void SetUp() override {
    privacy_settings_set(PrivacySettings{});
    privacy_focus_update({}, clock_.now());  // no field left over from another test
    filter_.clock = &clock_;
    filter_.display_source = [] { return std::optional<Rect>(Rect{0, 0, 64, 64}); };
    filter_.display = {0, 0, 64, 64};
    filter_.refreshed = clock_.now();
    filter_.key = 4242;
    filter_.window_list = [this]() -> std::optional<std::vector<WindowInfo>> {
      std::lock_guard lock(mu_);
      return windows_;
    };
    filter_.sink = capture::make_frame_sink([this](I420Frame f) {
      std::lock_guard lock(mu_);
      out_.push_back(std::move(f));
    });
  }
  void TearDown() override { privacy_settings_set(PrivacySettings{}); }

  std::size_t emitted() {
    std::lock_guard lock(mu_);
    return out_.size();
  }
  I420Frame last_out() {
    std::lock_guard lock(mu_);
    return out_.back();
  }
  void set_windows(std::optional<std::vector<WindowInfo>> w) {
    std::lock_guard lock(mu_);
    windows_ = std::move(w);
  }

  util::ManualClock clock_;
  MaskFilter filter_;
  std::mutex mu_;
  std::optional<std::vector<WindowInfo>> windows_ = std::vector<WindowInfo>{};
  std::vector<I420Frame> out_;
};

TEST(MaskPainting, StripesAreDiagonalAndChromaNeutral) {
  I420Frame f = picture(64, 32, 0);
  const FrameRect mask{0, 0, 32, 16};
  i420_paint_masks(f.data, 64, 32, std::span(&mask, 1));
  for (int c = 0; c < 16; ++c) EXPECT_EQ(f.data[c], 72) << c;
  for (int c = 16; c < 32; ++c) EXPECT_EQ(f.data[c], 84) << c;
  EXPECT_EQ(f.data[32], 0);
  for (int c = 0; c < 15; ++c) EXPECT_EQ(f.data[64 + c], 72) << c;
  EXPECT_EQ(f.data[64 + 15], 84);
  EXPECT_EQ(f.data[16 * 64], 0);  // row 16 is outside
  const std::size_t u = 64 * 32, v = u + 32 * 16;
  EXPECT_EQ(f.data[u], 128);
  EXPECT_EQ(f.data[u + 15], 128);
  EXPECT_EQ(f.data[u + 16], 0);
  EXPECT_EQ(f.data[v + 7 * 32 + 15], 128);
  EXPECT_EQ(f.data[v + 8 * 32], 0);

  I420Frame short_frame = picture(64, 32, 0);
  short_frame.data.resize(100);
  i420_paint_masks(short_frame.data, 64, 32, std::span(&mask, 1));
  EXPECT_EQ(short_frame.data[0], 0);
}

TEST_F(Filter, EverythingOffPassesFramesUnchanged) {
  PrivacySettings off;
  off.mask_active = false;
  privacy_settings_set(off);
  set_windows(std::vector{vault(1, {0, 0, 64, 64})});
  privacy_state().publish(4242, DisplayMasks{{{0, 0, 1, 1}}, {1}, {0}, {1}, {"x"}, {0}, true, true});
  privacy_frame_filter(filter_, picture(64, 64));
  ASSERT_EQ(emitted(), 1u);
  EXPECT_EQ(last_out().data, picture(64, 64).data);
  const auto view = privacy_display_report(4242, std::nullopt);
  EXPECT_TRUE(view.rects.empty() && view.visible_labels.empty());
  EXPECT_FALSE(view.finance_on_top || view.finance_masked);
}

TEST_F(Filter, RepaintsEmitOnlyOnAChangeAndAlwaysUnderTheGuard) {
  privacy_frame_filter(filter_, std::nullopt);  // nothing to repaint before the first frame
  EXPECT_EQ(emitted(), 0u);
  privacy_frame_filter(filter_, picture(64, 64));
  privacy_frame_filter(filter_, std::nullopt);
  EXPECT_EQ(emitted(), 1u);

  set_windows(std::vector{vault(7, {0, 0, 48, 48})});
  clock_.advance(10ms);
  privacy_frame_filter(filter_, std::nullopt);
  ASSERT_EQ(emitted(), 2u);
  I420Frame painted = last_out();
  EXPECT_EQ(painted.captured, clock_.now());
  EXPECT_EQ(painted.data[0], 72);
  EXPECT_EQ(painted.data[63], 200);  // the repaint starts from the unmasked picture
  auto view = privacy_display_report(4242, std::nullopt);
  ASSERT_EQ(view.rects.size(), 1u);
  EXPECT_EQ(view.rects[0], (platform::PrivacyView::Rect{0, 0, 0.7813, 0.7813}));  // (0, 0, 50, 50) of 64
  EXPECT_EQ(view.window_ids, std::vector<std::uint64_t>{7});
  EXPECT_EQ(view.visible_labels, std::vector<std::string>{});  // below 50 pixels: no sighting
  privacy_frame_filter(filter_, std::nullopt);
  EXPECT_EQ(emitted(), 2u);

  screen_guard_set(true);
  privacy_frame_filter(filter_, std::nullopt);
  privacy_frame_filter(filter_, std::nullopt);
  screen_guard_set(false);
  ASSERT_EQ(emitted(), 4u);
  const I420Frame black = last_out();
  EXPECT_EQ(black.data[64 * 63 + 63], 16);
  EXPECT_EQ(black.data.back(), 128);
}

TEST_F(Filter, ACaptureThatKeepsItsPictureIsAskedForItOnlyWhenARepaintEmits) {
  std::size_t asked = 0;
  std::optional<I420Frame> kept;
  filter_.last_picture = [&] {
    ++asked;
    return kept;
  };
  privacy_frame_filter(filter_, picture(64, 64));
  ASSERT_EQ(emitted(), 1u);
  EXPECT_TRUE(filter_.last->data.empty());  // no copy of the frame
  privacy_frame_filter(filter_, std::nullopt);
  EXPECT_EQ(emitted(), 1u);
  EXPECT_EQ(asked, 0u);

  // Masks changed, but the capture has no picture, or one of another size: nothing yet, and the next repaint
  // tries again.
  set_windows(std::vector{vault(7, {0, 0, 48, 48})});
  privacy_frame_filter(filter_, std::nullopt);
  kept = picture(32, 32, 150);
  privacy_frame_filter(filter_, std::nullopt);
  EXPECT_EQ(emitted(), 1u);
  EXPECT_EQ(asked, 2u);

  kept = picture(64, 64, 150);
  clock_.advance(10ms);
  privacy_frame_filter(filter_, std::nullopt);
  ASSERT_EQ(emitted(), 2u);
  EXPECT_EQ(asked, 3u);
  const I420Frame painted = last_out();
  EXPECT_EQ(painted.captured, clock_.now());
  EXPECT_EQ(painted.data[0], 72);
  EXPECT_EQ(painted.data[63], 150);
  privacy_frame_filter(filter_, std::nullopt);
  EXPECT_EQ(emitted(), 2u);

  screen_guard_set(true);
  privacy_frame_filter(filter_, std::nullopt);
  screen_guard_set(false);
  ASSERT_EQ(emitted(), 3u);
  EXPECT_EQ(asked, 3u);  // black needs no picture
  const I420Frame black = last_out();
  ASSERT_EQ(black.data.size(), 64u * 64 * 3 / 2);
  EXPECT_EQ(black.data[64 * 63 + 63], 16);
  EXPECT_EQ(black.data.back(), 128);
}

TEST_F(Filter, AFailingListerAfterAMaskedWindowDropsTheFrame) {
  set_windows(std::vector{vault(7, {0, 0, 48, 48})});
  privacy_frame_filter(filter_, picture(64, 64));
  ASSERT_EQ(emitted(), 1u);
  const auto before = privacy_display_report(4242, std::nullopt);
  set_windows(std::nullopt);
  privacy_frame_filter(filter_, picture(64, 64, 10));
  EXPECT_EQ(emitted(), 1u);
  EXPECT_EQ(privacy_display_report(4242, std::nullopt), before);

  // A frame without bytes goes to the painter; one that refuses drops it.
  set_windows(std::vector{vault(7, {0, 0, 48, 48})});
  bool asked = false;
  filter_.painter = [&](I420Frame&, std::span<const FrameRect> masks) {
    asked = !masks.empty();
    return false;
  };
  I420Frame bare;
  bare.width = 64;
  bare.height = 64;
  privacy_frame_filter(filter_, std::move(bare));
  EXPECT_TRUE(asked);
  EXPECT_EQ(emitted(), 1u);
}

TEST_F(Filter, EachMaskIsReportedWithWhatItCovers) {
  PrivacySettings banking;
  banking.finance_active = true;
  privacy_settings_set(banking);
  // A banking page masked over its content, and below it a password manager masked as a whole.
  WindowInfo page = test_windows::window(5, {0, 0, 64, 64}, "firefox", "Bank");
  page.label = "finance:mbank.pl";
  page.alt_rect = capture::WindowRect{0, 16, 64, 48};
  set_windows(std::vector{page, vault(7, {0, 0, 48, 48})});
  privacy_frame_filter(filter_, picture(64, 64));
  ASSERT_EQ(emitted(), 1u);
  const I420Frame out = last_out();
  EXPECT_EQ(out.data[63], 200);            // the page's top bar beside the manager stays
  EXPECT_NE(out.data[20 * 64 + 63], 200);  // the page's content is striped
  const auto view = privacy_display_report(4242, std::nullopt);
  // (0, 14, 64, 50) and (0, 0, 50, 50) of 64, topmost window first.
  EXPECT_EQ(view.rects, (std::vector<platform::PrivacyView::Rect>{{0, 0.2188, 1, 0.7813}, {0, 0, 0.7813, 0.7813}}));
  EXPECT_EQ(view.manual, (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(view.content_ids, (std::vector<std::uint64_t>{5, 0}));
  EXPECT_EQ(view.window_ids, (std::vector<std::uint64_t>{5, 7}));
  EXPECT_EQ(view.finance, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(view.visible_labels, std::vector<std::string>{"finance:mbank.pl"});  // the manager is below 50 pixels
  EXPECT_TRUE(view.finance_on_top);
  EXPECT_TRUE(view.finance_masked);
}

TEST(FilterStart, ADroppedSinkEndsTheRepaintThread) {
  std::promise<void> ended;
  MaskFilterOptions options;
  options.repaint_ended = [&] { ended.set_value(); };
  options.watch.period = 1ms;
  options.watch.wayland = [] { return true; };
  privacy_settings_set(PrivacySettings{});
  privacy_focus_update({}, util::system_clock().now());
  std::vector<I420Frame> got;
  // The screen-cast starter: the stream's place on the screen is given, here the right half of a 128 × 64 screen.
  FrameSink sink = portal_masking(options)(
      capture::make_frame_sink([&](I420Frame f) { got.push_back(std::move(f)); }), 9,
      capture::WindowRect{64, 0, 64, 64},
      [] {
        return std::optional<std::vector<WindowInfo>>(std::vector{vault(3, {64, 0, 48, 48})});
      },
      capture::no_mask_painter);
  EXPECT_GE(privacy_users(), 1u);
  (*sink)(picture(64, 64));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data[0], 72);
  EXPECT_EQ(privacy_display_report(9, std::nullopt).window_ids, std::vector<std::uint64_t>{3});
  const auto t0 = std::chrono::steady_clock::now();
  sink.reset();
  ASSERT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // one idle wait of 500 ms at most, with room for load
  EXPECT_EQ(privacy_users(), 0u);
}

}  // namespace filter_test
}  // namespace pontra::privacy
