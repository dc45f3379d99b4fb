// The supervised encoder thread over scripted encoders: a stop before the first run, a restart after an exception
// with a fresh encoder, and the end when the pump's end of the channel goes away.

#include "engine/media/encoder_start.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "encoder_fake.hpp"
#include "engine/platform/linux_platform.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"
#include "support/log_capture.hpp"

namespace pontra::media {
namespace {

using namespace std::chrono_literals;
using test::grey_picture;
using test::Script;

std::size_t panic_lines(const std::vector<pontra::test::LogRecord>& records) {
  std::size_t n = 0;
  for (const auto& r : records) n += r.message == kEncoderPanicLine && r.level == log::Level::error;
  return n;
}

// Publishes a fresh picture every few milliseconds until stopped.
struct Feeder {
  std::shared_ptr<VideoShared> shared;
  std::atomic<bool> done{false};
  std::thread thread{[this] {
    for (std::size_t i = 0; !done.load(); ++i) {
      auto p = grey_picture(64, 48, i % 2 ? 600 : 0);
      p.captured = std::chrono::steady_clock::now();
      shared->publish_frame(std::move(p));
      std::this_thread::sleep_for(5ms);
    }
  }};
  explicit Feeder(std::shared_ptr<VideoShared> s) : shared(std::move(s)) {}
  ~Feeder() {
    done.store(true);
    thread.join();
  }
};

TEST(EncoderSupervision, StopBeforeTheFirstRunEndsThePumpWithoutAFrame) {
  auto script = std::make_shared<Script>();
  auto shared = VideoShared::create(640);
  shared->stop.store(true);
  shared->publish_frame(grey_picture(64, 48));
  rt::Runtime runtime(rt::Runtime::Options{1, {}});
  std::atomic<int> writes{0};
  auto platform = std::make_shared<platform::LinuxPlatform>();
  auto started = start_video_path(
      platform, shared, rt::make_strand(runtime.executor()),
      [&](rtc::Packet) -> Result<void> {
        ++writes;
        return {};
      },
      1, 102, CodecProfile::H264High, test::fake_deps(script));
  ASSERT_TRUE(started) << started.error().message;
  const auto end = started->pump_task.wait_for(10s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(*end);
  EXPECT_EQ(writes.load(), 0);
  std::lock_guard lock(script->mu);
  EXPECT_TRUE(script->main_builds.empty());
}

TEST(EncoderSupervision, AnExceptionIsLoggedPausedAndTheLoopRestartsWithAFreshKeyFrame) {
  auto& logs = pontra::test::LogCapture::get();
  logs.take();
  auto script = std::make_shared<Script>();
  EncoderDeps deps = test::fake_deps(script);
  std::mutex pauses_mu;
  std::vector<std::chrono::milliseconds> pauses;
  deps.sleep = [&](std::chrono::milliseconds d) {
    std::lock_guard lock(pauses_mu);
    pauses.push_back(d);
  };
  // The second encode of the first encoder throws out of the loop.
  int encodes = 0;
  script->on_encode = [&] {
    if (++encodes == 2) throw std::runtime_error("codec fault");
  };
  auto shared = VideoShared::create(640);
  auto [tx, rx] = rt::BoundedChannel<EncodedFrame>(kEncodedChannelCapacity);
  std::thread thread([&, tx = std::move(tx)]() mutable {
    encoder_thread_supervisor(shared, std::move(tx), CodecProfile::H264High, deps);
  });
  std::vector<EncodedFrame> frames;
  {
    Feeder feeder(shared);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (frames.size() < 3 && std::chrono::steady_clock::now() < deadline)
      if (auto f = rx.recv_for(100ms)) frames.push_back(std::move(*f));
    shared->stop.store(true);
  }
  thread.join();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(panic_lines(logs.take()), 1u);
  {
    std::lock_guard lock(pauses_mu);
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{500ms});
  }
  std::lock_guard lock(script->mu);
  ASSERT_EQ(script->main_builds.size(), 2u);
  // The first run's one frame, then the second run's, which starts with a key frame of a new encoder.
  EXPECT_TRUE(test::fake_key(frames[0].data));
  EXPECT_TRUE(test::fake_key(frames[1].data));
  EXPECT_EQ(script->calls[2].build, 2);
  EXPECT_TRUE(script->calls[2].key);
}

TEST(EncoderSupervision, DroppingThePumpEndEndsLoopAndSupervisorWithoutAPanic) {
  auto& logs = pontra::test::LogCapture::get();
  logs.take();
  auto script = std::make_shared<Script>();
  auto shared = VideoShared::create(640);
  auto [tx, rx] = rt::BoundedChannel<EncodedFrame>(kEncodedChannelCapacity);
  std::atomic<bool> ended{false};
  std::thread thread([&, tx = std::move(tx)]() mutable {
    encoder_thread_supervisor(shared, std::move(tx), CodecProfile::H264High, test::fake_deps(script));
    ended.store(true);
  });
  {
    Feeder feeder(shared);
    ASSERT_TRUE(rx.recv_for(10s));
    rx = {};
    thread.join();
  }
  EXPECT_TRUE(ended.load());
  EXPECT_FALSE(shared->stop.load());
  EXPECT_EQ(panic_lines(logs.take()), 0u);
}

}  // namespace
}  // namespace pontra::media
