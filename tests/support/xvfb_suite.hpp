#pragma once

#include <gtest/gtest.h>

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
