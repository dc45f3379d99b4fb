// The masking through the platform's capture start on a private X server with a stand-in window manager.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/capture/x11_state.hpp"
#include "engine/platform/linux_platform.hpp"
#include "engine/privacy/geometry.hpp"
#include "engine/privacy/settings.hpp"
#include "support/fake_wm.hpp"
#include "support/frame_log.hpp"
#include "support/xvfb.hpp"

namespace pontra::privacy {
namespace x11_mask_test {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr auto kLimit = 20s;  // reached only when something is broken
constexpr unsigned kWidth = 1024, kHeight = 768;

// A grab thread held after its first pass, so that no new frame comes.
class GrabHold {
 public:
  std::function<void(std::chrono::nanoseconds)> hook() {
    return [this](std::chrono::nanoseconds) {
      std::unique_lock lock(mu_);
      ++passes_;
      cv_.wait_for(lock, kLimit, [&] { return released_; });
    };
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::size_t passes() {
    std::lock_guard lock(mu_);
    return passes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t passes_ = 0;
  bool released_ = false;
};

// The share of the rectangle's luma that follows the stripe pattern.
double striped(const capture::I420Frame& f, int x, int y, int w, int h) {
  int hits = 0, total = 0;
  for (int row = y; row < y + h; row += 3) {
    for (int col = x; col < x + w; col += 3) {
      const int want = ((col + row) & 16) ? 84 : 72;
      hits += f.data[static_cast<std::size_t>(row) * f.width + static_cast<std::size_t>(col)] == want ? 1 : 0;
      ++total;
    }
  }
  return static_cast<double>(hits) / total;
}

class X11Masking : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_SESSION_TYPE", "x11", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    privacy_settings_set(PrivacySettings{});
    auto server = test::Xvfb::start(kWidth, kHeight);
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    auto wm = test::FakeWm::start(server_->display());
    ASSERT_TRUE(wm) << wm.error().message;
    wm_ = std::move(*wm);
    state_ = capture::x11_state_open(server_->display().c_str());
    ASSERT_NE(state_, nullptr);
    platform::LinuxPlatformOptions options;
    options.x11 = [this] { return static_cast<const capture::X11State*>(state_.get()); };
    options.portal_input = [] { return nullptr; };
    options.capture.display_name = server_->display();
    options.capture.pause = hold_.hook();
    options.masking.watch.wayland = [] { return false; };
    options.masking.watch.field = [] { return std::optional<privacy::Rect>(); };
    platform_ = std::make_unique<platform::LinuxPlatform>(std::move(options));
  }
  void TearDown() override {
    hold_.release();
    handle_.reset();
    platform_.reset();
    state_.reset();
    wm_.reset();
    server_.reset();
    privacy_settings_set(PrivacySettings{});
  }

  GrabHold hold_;
  test::FrameLog frames_{kLimit};
  std::unique_ptr<test::Xvfb> server_;
  std::unique_ptr<test::FakeWm> wm_;
  std::unique_ptr<capture::X11State> state_;
  std::unique_ptr<platform::LinuxPlatform> platform_;
  std::optional<capture::CaptureHandle> handle_;
};

TEST_F(X11Masking, APasswordManagerIsStripedAndAManualWindowFollowsWithoutANewFrame) {
  const auto vault =
      wm_->add(test::FakeWindow().at(100, 100).sized(300, 200).titled("Vault").classed("keepassxc\0KeePassXC\0"s));
  const auto notes =
      wm_->add(test::FakeWindow().at(600, 100).sized(300, 200).titled("Notes").classed("gedit\0Gedit\0"s));
  wm_->set_stacking(std::vector<std::uint32_t>{vault, notes});

  auto handle = platform_->capture_start(0, 30, kWidth, frames_.sink());
  ASSERT_TRUE(handle) << handle.error().message;
  handle_.emplace(std::move(*handle));
  const auto first = frames_.wait(1);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->width, kWidth);
  EXPECT_EQ(striped(*first, 100, 100, 300, 200), 1.0);
  EXPECT_LT(striped(*first, 600, 100, 300, 200), 0.6);

  const auto view = platform_->privacy_view(0, std::nullopt);
  const auto masks =
      rects_to_frame_units(std::vector<Rect>{{100, 100, 300, 200}}, {0, 0, kWidth, kHeight}, kWidth, kHeight);
  ASSERT_EQ(view.rects.size(), 1u);
  const auto four = [](double v) { return std::round(v * 10000) / 10000; };
  EXPECT_EQ(view.rects[0],
            (platform::PrivacyView::Rect{four(masks[0].x / double(kWidth)), four(masks[0].y / double(kHeight)),
                                         four(masks[0].w / double(kWidth)), four(masks[0].h / double(kHeight))}));
  EXPECT_EQ(view.rects[0].x, 0.0957);  // 98 of 1024
  EXPECT_EQ(view.window_ids, std::vector<std::uint64_t>{vault});
  EXPECT_EQ(view.visible_labels, std::vector<std::string>{"KeePassXC"});

  const auto shareable = platform_->window_list();
  ASSERT_EQ(shareable.size(), 2u);
  EXPECT_EQ(shareable[1].id, vault);
  EXPECT_TRUE(shareable[1].sensitive);
  EXPECT_FALSE(shareable[0].sensitive || shareable[0].masked);

  PrivacySettings manual;
  manual.manual_ids = {notes};
  const auto t0 = std::chrono::steady_clock::now();
  platform_->privacy_apply(manual);
  const auto repainted = frames_.wait(2);
  ASSERT_TRUE(repainted);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 600ms);
  EXPECT_EQ(hold_.passes(), 1u);  // the grab thread is still held after its first pass
  EXPECT_EQ(striped(*repainted, 600, 100, 300, 200), 1.0);
  EXPECT_EQ(striped(*repainted, 100, 100, 300, 200), 1.0);
  // Above the windows the repaint shows the captured picture.
  const std::size_t above = std::size_t{kWidth} * 90;
  EXPECT_TRUE(std::equal(first->data.begin(), first->data.begin() + above, repainted->data.begin()));
  EXPECT_EQ(platform_->privacy_view(0, std::nullopt).manual, (std::vector<std::uint8_t>{1, 0}));  // topmost first
  EXPECT_TRUE(platform_->window_list()[0].masked);
}

}  // namespace x11_mask_test
}  // namespace pontra::privacy
