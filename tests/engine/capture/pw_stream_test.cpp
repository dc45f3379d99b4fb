// The capture stream through a real PipeWire daemon: pipewire and wireplumber run headless for this test, with
// their runtime folder, home and session bus of their own, and GStreamer's videotestsrc feeds a Video/Source node
// through pipewiresink. The capture connects to that node over a Unix socket to the daemon, as it would over the
// descriptor a portal grants.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/capture/pw_capture.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/run_program.hpp"
#include "support/dbus_bus.hpp"
#include "support/eventually.hpp"
#include "support/pipewire_daemon.hpp"
#include "support/temp_dir.hpp"

namespace pontra::capture {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::connect_unix;
using test::PipeWireDaemon;

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// Frames as they arrive on the thread loop's thread.
class Frames {
 public:
  FrameSink sink() {
    return make_frame_sink([this](I420Frame f) {
      std::lock_guard lock(mu_);
      frames_.push_back(std::move(f));
    });
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return frames_.size();
  }
  std::vector<I420Frame> take() {
    std::lock_guard lock(mu_);
    return std::exchange(frames_, {});
  }

 private:
  mutable std::mutex mu_;
  std::vector<I420Frame> frames_;
};

class PwStreamDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = PipeWireDaemon::start();
    if (d) {
      daemon_ = std::move(*d).release();
    } else {
      start_error_ = new std::string(d.error().message);
    }
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(daemon_, nullptr) << *start_error_;
    ASSERT_NE(pipewire_library(), nullptr) << "the PipeWire client library did not load";
  }

  Result<CaptureHandle> capture(std::uint32_t node, std::uint32_t fps, std::uint32_t max_width, Frames& frames,
                                std::shared_ptr<void> keepalive = nullptr) {
    util::UniqueFd remote = connect_unix(daemon_->socket());
    if (!remote.valid()) return fail("no connection to the daemon");
    return pw_capture_start(remote.release(), node, fps, max_width, frames.sink(), std::move(keepalive));
  }

  static PipeWireDaemon* daemon_;
  static std::string* start_error_;
};

PipeWireDaemon* PwStreamDaemon::daemon_ = nullptr;
std::string* PwStreamDaemon::start_error_ = nullptr;

TEST_F(PwStreamDaemon, DeliversPacedFramesOfTheNegotiatedSizeInTheRightColours) {
  for (const std::string format : {"BGRx", "RGBx"}) {
    SCOPED_TRACE(format);
    const std::string name = "pontra-test-" + format;
    auto producer = daemon_->producer(name, format, 640, 480, "red");
    ASSERT_TRUE(producer) << producer.error().message;
    const auto node = daemon_->node_id(name);
    ASSERT_TRUE(node);

    Frames frames;
    auto keepalive = std::make_shared<int>(1);
    std::weak_ptr<int> kept = keepalive;
    auto handle = capture(*node, 10, 320, frames, std::move(keepalive));
    ASSERT_TRUE(handle) << handle.error().message;
    ASSERT_TRUE(test::eventually([&] { return frames.count() >= 6; }, 30s, 10ms)) << frames.count();
    EXPECT_EQ(handle->last_error(), std::nullopt);
    EXPECT_FALSE(kept.expired());
    { CaptureHandle stopped = std::move(*handle); }
    EXPECT_TRUE(kept.expired());

    const std::vector<I420Frame> got = frames.take();
    for (std::size_t i = 0; i < got.size(); ++i) {
      const I420Frame& f = got[i];
      ASSERT_EQ(f.width, 320u);
      ASSERT_EQ(f.height, 240u);
      // Solid red in limited-range BT.709: Y near 63, V near 240 (blue would give V near 118).
      const std::size_t chroma = (320 / 2) * (240 / 2);
      EXPECT_NEAR(f.data[120 * 320 + 160], 63, 4) << i;
      EXPECT_GT(f.data[320 * 240 + chroma + 60 * 160 + 80], 220) << i;
    }
    // The producer sends 30 pictures a second; at 10 a second converted frames start at least 90 ms apart. The
    // stamps are taken after each conversion, whose time varies on a loaded machine, so the span is what counts.
    const auto span = got.back().captured - got.front().captured;
    EXPECT_GE(span, (got.size() - 1) * 90ms - 50ms) << got.size();
  }
}

TEST_F(PwStreamDaemon, StartAndStopTwentyTimesLeavesNoThreadOrDescriptor) {
  // Each cycle has a producer of its own: pipewiresink in provide mode stalls now and then when one consumer
  // after another links to the same node, which says nothing about the capture.
  int n = 0;
  auto cycle = [&] {
    const std::string name = "pontra-test-cycle-" + std::to_string(n++);
    auto producer = daemon_->producer(name, "BGRx", 320, 240, "smpte");
    ASSERT_TRUE(producer) << producer.error().message;
    const auto node = daemon_->node_id(name);
    ASSERT_TRUE(node);
    Frames frames;
    auto handle = capture(*node, 30, 1920, frames);
    ASSERT_TRUE(handle) << handle.error().message;
    EXPECT_TRUE(test::eventually([&] { return frames.count() >= 1; }, 30s, 5ms));
    EXPECT_EQ(handle->last_error(), std::nullopt);
  };
  // The first stream loads what the library keeps for the whole process.
  cycle();
  const std::size_t threads = entries("/proc/self/task"), fds = entries("/proc/self/fd");
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    cycle();
    if (HasFailure()) return;
  }
  EXPECT_EQ(entries("/proc/self/task"), threads);
  EXPECT_EQ(entries("/proc/self/fd"), fds);
}

}  // namespace
}  // namespace pontra::capture
