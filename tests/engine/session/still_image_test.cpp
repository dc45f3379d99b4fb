// The still-picture task over a memory channel and a fake platform.
#include "engine/session/still_image.hpp"

#include <gtest/gtest.h>

#include "engine/rt/async.hpp"
#include "support/session_harness.hpp"

namespace pontra::session {
namespace {

using test::MemoryPeerChannel;

struct Still : ::testing::Test {
  Still() { h.build(); }

  // Runs one task for a picture of `bytes` bytes and `w` × `ht`, with the generation at the task's id.
  void run(std::size_t bytes, std::uint32_t w = 64, std::uint32_t ht = 48) {
    h.platform->still = [bytes, w, ht](std::uint32_t) {
      platform::StillImage image;
      image.width = w;
      image.height = ht;
      image.png.assign(bytes, 0x5a);
      return std::optional<platform::StillImage>(image);
    };
    generation->store(7);
    busy->store(true);
    StillJob job{channel, busy, generation, closed, &h.runtime.blocking(), 0, 7};
    ASSERT_TRUE(h.run(still_image_task(h.shared, std::move(job))));
    EXPECT_FALSE(busy->load()) << "cleared on every path";
  }
  std::vector<std::size_t> sizes() {
    std::vector<std::size_t> out;
    for (const auto& b : channel->binaries()) out.push_back(b.size());
    return out;
  }

  test::SessionHarness h;
  std::shared_ptr<MemoryPeerChannel> channel = std::make_shared<MemoryPeerChannel>("lossless");
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint32_t>> generation = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
};

TEST(StillMessages, Layout) {
  const std::vector<std::uint8_t> piece = {0xaa, 0xbb};
  EXPECT_EQ(still_first_piece(0x01020304, 0x0a0b0c0d, 0x1122, 0x3344, piece),
            (std::vector<std::uint8_t>{1, 4, 3, 2, 1, 0x0d, 0x0c, 0x0b, 0x0a, 0x22, 0x11, 0x44, 0x33, 0xaa, 0xbb}));
  EXPECT_EQ(still_next_piece(5, piece), (std::vector<std::uint8_t>{2, 5, 0, 0, 0, 0xaa, 0xbb}));
  EXPECT_EQ(still_cancel(0), (std::vector<std::uint8_t>{3, 0, 0, 0, 0}));
}

TEST_F(Still, PiecesOf8192Bytes) {
  run(8192);
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{13 + 8192}));
  channel = std::make_shared<MemoryPeerChannel>("lossless");
  run(8193);
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{13 + 8192, 5 + 1}));
  const auto b = channel->binaries();
  EXPECT_EQ(b[0][0], 1);
  EXPECT_EQ(b[0][5], 0x01);  // total 8193 = 0x2001
  EXPECT_EQ(b[0][6], 0x20);
  EXPECT_EQ(b[1][0], 2);
  EXPECT_EQ(b[1][1], 7);
}

TEST_F(Still, PicturesOutOfBoundsSendNothing) {
  struct Case {
    const char* name;
    std::size_t bytes;
    std::uint32_t w, h;
  };
  for (const Case& c : {Case{"empty", 0, 64, 48}, Case{"above 32 MiB", kStillMaxBytes + 1, 64, 48},
                        Case{"too wide", 100, 65536, 48}, Case{"too tall", 100, 64, 65536}}) {
    SCOPED_TRACE(c.name);
    run(c.bytes, c.w, c.h);
    EXPECT_TRUE(channel->binaries().empty());
  }
  h.platform->still = nullptr;  // a platform without still pictures
  busy->store(true);
  ASSERT_TRUE(
      h.run(still_image_task(h.shared, StillJob{channel, busy, generation, closed, &h.runtime.blocking(), 0, 7})));
  EXPECT_FALSE(busy->load());
  EXPECT_TRUE(channel->binaries().empty());
}

TEST_F(Still, AMovedGenerationWhileTheQueueIsFullSendsOneCancel) {
  int asks = 0;
  channel->set_buffered([&]() -> std::size_t {
    if (++asks == 3) generation->fetch_add(1);
    return asks >= 2 ? kStillQueueLimit + 1 : 0;
  });
  run(3 * 8192);
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{13 + 8192, 5}));
  EXPECT_EQ(channel->binaries().back(), (std::vector<std::uint8_t>{3, 7, 0, 0, 0}));
}

TEST_F(Still, HeldPicturesBetweenPiecesCancel) {
  int asks = 0;
  channel->set_buffered([&]() -> std::size_t {
    if (++asks == 2) h.platform->blackout = true;
    return 0;
  });
  run(3 * 8192);
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{13 + 8192, 5}));
}

TEST_F(Still, AFailedSendEndsQuietly) {
  channel->fail_sends("closed");
  run(3 * 8192);
  EXPECT_TRUE(channel->binaries().empty());
}

TEST_F(Still, TheWaitForTheQueueEndsWhenTheChannelCloses) {
  channel->set_buffered([&]() -> std::size_t {
    closed->store(true);
    return kStillQueueLimit + 1;
  });
  run(100);
  EXPECT_TRUE(channel->binaries().empty());
}

}  // namespace
}  // namespace pontra::session
