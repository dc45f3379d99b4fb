#include "shell/frame/session_frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "engine/capture/x11_windows.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/child_process.hpp"
#include "shell/ui/shell_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::frame {
namespace {

using namespace std::chrono_literals;

class SessionFrames : public test::ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    test::LogCapture::get().take();
    app_ = std::make_unique<app::App>(std::vector<std::string>{"pontra"}, *context_);
    app_->set_shell(shell_.get());
    app_->manage(std::make_unique<app::AppState>(dir_.path(), trust::TrustStore(dir_.path()), config::Config{},
                                                 std::nullopt));
    app_->start_runtime(2);
    frame_settings().period = 30ms;
    ASSERT_EQ(shell_->monitors().size(), 1u);
    ensure_compositor(compositor_);
  }
  void TearDown() override {
    set_active(false);
    open_session_frames(*app_, false);
    // The follow-up task sees no session at its next tick and ends.
    pump_until([] { return false; }, 100ms);
    app_->stop_runtime(5s);
    app_.reset();
    ShellTest::TearDown();
  }
  static void TearDownTestSuite() {
    compositor_.reset();
    ShellTest::TearDownTestSuite();
  }

  void set_active(bool active) {
    app_->state()->sessions.with([&](auto& sessions) {
      app::SessionInfo info;
      info.session = "s1";
      info.active = active;
      sessions.insert_or_assign("s1", info);
    });
  }
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (auto& l : shell_->window_labels()) {
      if (l.starts_with("frame-")) out.push_back(l);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  bool covers(std::string_view label, ui::PhysicalPoint at, ui::PhysicalSize size) const {
    auto p = shell_->outer_position(label);
    auto s = shell_->outer_size(label);
    return p && s && *p == at && *s == size;
  }
  // Whether any "ramka sesji" warning was logged since the last call.
  static bool frame_warnings() {
    auto logs = test::LogCapture::get().take();
    return std::any_of(logs.begin(), logs.end(), [](auto& r) { return r.message.starts_with("ramka sesji"); });
  }

  test::TempDir dir_;
  std::unique_ptr<app::App> app_;
  static inline std::unique_ptr<util::ChildProcess> compositor_;
};

TEST_F(SessionFrames, AFrameCoversTheMonitorWhileASessionLasts) {
  set_active(true);
  open_session_frames(*app_, true);
  EXPECT_EQ(frames(), std::vector<std::string>{"frame-0"});
  const ui::Monitor monitor = shell_->monitors().at(0);
  EXPECT_TRUE(pump_until([&] { return covers("frame-0", monitor.position, monitor.size); }, 10s));
  EXPECT_TRUE(shell_->is_visible("frame-0").value_or(false));

  // The follow-up ticks leave a frame in place alone.
  pump_until([] { return false; }, 100ms);
  EXPECT_TRUE(covers("frame-0", monitor.position, monitor.size));
  EXPECT_EQ(frames(), std::vector<std::string>{"frame-0"});
  EXPECT_FALSE(frame_warnings());
}

TEST_F(SessionFrames, TheSettingOffRemovesEveryFrame) {
  set_active(true);
  open_session_frames(*app_, true);
  ASSERT_EQ(frames().size(), 1u);
  app_->state()->config.with([](config::Config& c) { c.session_frame = false; });
  open_session_frames(*app_, true);
  EXPECT_TRUE(frames().empty());
  // Nor does a later tick bring them back.
  pump_until([] { return false; }, 150ms);
  EXPECT_TRUE(frames().empty());
}

TEST_F(SessionFrames, TwoCallsAtOnceCreateEachFrameOnce) {
  set_active(true);
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) callers.emplace_back([this] { open_session_frames(*app_, true); });
  std::atomic<int> joined{0};
  std::thread joiner([&] {
    for (auto& t : callers) t.join();
    joined = 1;
  });
  EXPECT_TRUE(pump_until([&] { return joined.load() == 1; }, 20s));
  joiner.join();
  EXPECT_EQ(frames(), std::vector<std::string>{"frame-0"});
  EXPECT_FALSE(frame_warnings());
}

TEST_F(SessionFrames, WithoutACompositorNoFrameAppears) {
  compositor_->kill();
  compositor_.reset();
  ASSERT_TRUE(pump_until([] { return !capture::x11_compositor_running(); }, 10s));
  set_active(true);
  open_session_frames(*app_, true);
  pump_until([] { return false; }, 100ms);
  EXPECT_TRUE(frames().empty());
}

}  // namespace
}  // namespace pontra::frame
