#pragma once

// The Linux platform over a real X server: the fixture's Xvfb, an X11 state on it, and a focused window that
// records the input it receives.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "engine/capture/x11_state.hpp"
#include "engine/platform/linux_platform.hpp"
#include "engine/util/clock.hpp"
#include "support/x11_event_window.hpp"
#include "support/xvfb_suite.hpp"

namespace pontra::test {

template <class Derived>
class X11PlatformSuite : public XvfbSuite<Derived> {
 protected:
  void SetUp() override {
    ASSERT_NE(this->server_, nullptr);
    ::setenv("XDG_SESSION_TYPE", "x11", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    state_ = capture::x11_state_open(this->server_->display().c_str());
    ASSERT_NE(state_, nullptr);
    window_ = std::make_unique<X11EventWindow>(this->server_->display());
    ASSERT_TRUE(window_->ok());
    platform::LinuxPlatformOptions options;
    options.last_remote_input = cell_;
    options.clock = &clock_;
    options.x11 = [this] { return static_cast<const capture::X11State*>(state_.get()); };
    options.portal_input = [] { return nullptr; };
    platform_ = std::make_unique<platform::LinuxPlatform>(options);
  }
  void TearDown() override { ::unsetenv("XDG_SESSION_TYPE"); }

  std::vector<XInputEvent> received() { return window_->take(state_->conn()); }

  util::ManualClock clock_;
  std::shared_ptr<std::atomic<std::uint64_t>> cell_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::unique_ptr<capture::X11State> state_;
  std::unique_ptr<X11EventWindow> window_;
  std::unique_ptr<platform::LinuxPlatform> platform_;
};

}  // namespace pontra::test
