#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "support/xvfb.hpp"

namespace pontra::test {

// A fixture base whose test suite shares one Xvfb, started by the fixture's SetUpTestSuite through start(); every
// fixture type has a server of its own.
template <class Derived>
class XvfbSuite : public ::testing::Test {
 protected:
  static void start(unsigned width, unsigned height, const std::vector<XMonitor>& monitors = {}) {
    auto server = Xvfb::start(width, height);
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server).release();
    if (!monitors.empty()) {
      ASSERT_TRUE(server_->set_monitors(monitors));
    }
  }
  // Points DISPLAY at the suite's server and hides a Wayland session, so clients pick this X server. False without
  // a server.
  static bool use_server_display() {
    if (server_ == nullptr) return false;
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    return true;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static inline Xvfb* server_ = nullptr;
};

// Two 1920x1080 monitors side by side on a 3840x1080 screen, the primary on the left.
inline std::vector<XMonitor> two_monitors() {
  return {{"left", 0, 0, 1920, 1080, true}, {"right", 1920, 0, 1920, 1080, false}};
}

}  // namespace pontra::test
