#include "engine/transfer/blob_send.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <numeric>

#include "clip_fixture.hpp"
#include "engine/protocol/blob.hpp"
#include "support/temp_dir.hpp"

namespace pontra::transfer::test {
namespace {

using pontra::test::TempDir;

using Bytes = std::vector<std::uint8_t>;
using pontra::test::MemoryPeerChannel;

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

std::string text_of(const MemoryPeerChannel::Message& m) { return std::string(m.data.begin(), m.data.end()); }

struct SendOutcome {
  Result<void> result = fail("not run");
};

rt::Awaitable<void> send_into(ClipShared& clip, SendOutcome& out, std::string kind, std::uint64_t size,
                              std::optional<std::uint32_t> offer, std::optional<std::uint32_t> item,
                              std::optional<std::uint64_t> at, BlobSource source,
                              std::shared_ptr<std::atomic<bool>> cancel = nullptr,
                              std::function<void(std::size_t)> on_read = {}) {
  out.result = co_await clip_blob_send(clip, std::move(kind), size, offer, item, at, std::move(source),
                                       std::move(cancel), std::move(on_read));
}

// A file of `bytes` opened for reading; the descriptor closes with the holder.
struct OpenFile {
  OpenFile(const std::filesystem::path& p, const Bytes& bytes) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
};

TEST(BlobSend, WithoutChannelNothingIsSentAndNoIdTaken) {
  ClipFixture f;
  f.clip->clip_bin.set(nullptr);
  SendOutcome out;
  f.run(send_into(*f.clip, out, "image", 3, {}, {}, {}, Bytes{1, 2, 3}));
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message, "brak kanalu clip-bin");
  EXPECT_EQ(f.clip->next_id.load(), 1u);
}

// Header, pieces of at most 8,192 bytes in stream order, and the end with the digest of exactly those bytes.
TEST(BlobSend, FramesMemoryBuffersIntoPieces) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;
  };
  const std::vector<Case> cases = {
      {0, {}},
      {1, {1}},
      {8192, {8192}},
      {65537, {8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ClipFixture f;
    const Bytes data = pattern(c.size);
    SendOutcome out;
    f.run(send_into(*f.clip, out, "image", c.size, {}, {}, {}, data));
    ASSERT_TRUE(out.result) << out.result.error().message;
    const auto sent = f.bin->sent();
    ASSERT_EQ(sent.size(), c.pieces.size() + 2);
    EXPECT_EQ(text_of(sent.front()), fmt::format(R"({{"t":"blob","id":1,"kind":"image","size":{}}})", c.size));
    Bytes joined;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_TRUE(sent[i + 1].binary);
      EXPECT_EQ(sent[i + 1].data.size(), c.pieces[i]);
      joined.insert(joined.end(), sent[i + 1].data.begin(), sent[i + 1].data.end());
    }
    EXPECT_EQ(joined, data);
    EXPECT_EQ(text_of(sent.back()),
              fmt::format(R"({{"t":"blob_end","id":1,"sha256":"{}"}})", session::sha256_hex(data)));
  }
}

TEST(BlobSend, HeaderKeysInOrderAndIdsRiseAcrossBlobsAndRecords) {
  ClipFixture f;
  SendOutcome a, b;
  f.run(send_into(*f.clip, a, "fm", 2, 7u, 3u, 40u, Bytes{9, 9}));
  EXPECT_EQ(clip_done_send(*f.clip, "from_host", "text", 5), 2u);
  f.run(send_into(*f.clip, b, "file", 1, 7u, 0u, {}, Bytes{1}));
  ASSERT_TRUE(a.result && b.result);
  const auto texts = f.bin->sent_texts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], R"({"t":"blob","id":1,"kind":"fm","size":2,"offer":7,"i":3,"at":40})");
  EXPECT_EQ(texts[2], R"({"t":"blob","id":3,"kind":"file","size":1,"offer":7,"i":0})");
}

// The queue limit: the session's send limit for images, at least 2 MiB for files; a piece waits in 5 ms steps
// while the buffered amount is at or above it.
TEST(BlobSend, PacesByTheBufferedAmount) {
  struct Case {
    std::string kind;
    std::uint32_t limit;
    std::size_t buffered;
    bool waits;
  };
  const std::vector<Case> cases = {
      {"image", 131072, 131071, false}, {"image", 131072, 131072, true},  {"file", 131072, 2097151, false},
      {"file", 131072, 2097152, true},  {"fm", 131072, 2097152, true},    {"image", 4194304, 4194303, false},
      {"file", 4194304, 4194304, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} limit {} buffered {}", c.kind, c.limit, c.buffered));
    ClipFixture f;
    f.clip->send_limit = c.limit;
    // The queue drains after 3 sleeps.
    f.bin->set_buffered([&f, b = c.buffered] { return f.pacing->sleeps.load() >= 3 ? 0 : b; });
    SendOutcome out;
    f.run(send_into(*f.clip, out, c.kind, 10, {}, {}, {}, pattern(10)));
    ASSERT_TRUE(out.result) << out.result.error().message;
    EXPECT_EQ(f.pacing->sleeps.load(), c.waits ? 3 : 0);
    EXPECT_EQ(f.bin->binary_count(), 1u);
  }
}

TEST(BlobSend, StuckChannelFailsAfterSixtySecondsAndFreesTheLock) {
  ClipFixture f;
  f.bin->set_buffered([] { return std::size_t{1} << 30; });
  const auto start = f.clock.now();
  SendOutcome out;
  f.run(send_into(*f.clip, out, "image", 10, {}, {}, {}, pattern(10)));
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message, "kanal clip-bin stoi");
  EXPECT_EQ(f.clock.now() - start, std::chrono::seconds(60));
  EXPECT_FALSE(f.clip->send_lock.locked());
  EXPECT_EQ(f.bin->binary_count(), 0u);
  EXPECT_EQ(f.bin->sent_texts().back(), R"({"t":"blob_abort","id":1})");

  // A queue that keeps falling, however slowly, is not stuck.
  ClipFixture g;
  const auto g_start = g.clock.now();
  std::size_t level = 200000;
  g.bin->set_buffered([&] {
    if (g.pacing->sleeps.load() % 2000 == 1999) level -= 1000;  // 1,000 bytes every 10 s
    return level;
  });
  SendOutcome slow;
  g.run(send_into(*g.clip, slow, "image", 10, {}, {}, {}, pattern(10)));
  EXPECT_TRUE(slow.result) << slow.result.error().message;
  EXPECT_GT(g.clock.now() - g_start, std::chrono::seconds(60));
}

TEST(BlobSend, CancelStopsAtTheNextBlockOrWhilePaced) {
  TempDir dir;
  const Bytes data = pattern(3 * 65536);
  {
    ClipFixture f;
    OpenFile file(dir / "a.bin", data);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    SendOutcome out;
    f.run(send_into(*f.clip, out, "file", data.size(), 1u, 0u, {}, BlobFile{file.fd, {}}, cancel,
                    [&](std::size_t) { cancel->store(true); }));  // set during the first read
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message, "cancelled");
    EXPECT_EQ(f.bin->binary_count(), 0u);
    const auto texts = f.bin->sent_texts();
    EXPECT_EQ(texts.back(), R"({"t":"blob_abort","id":1})");
    EXPECT_FALSE(f.clip->send_lock.locked());
  }
  {
    // The session's end is seen while the sender waits for the queue.
    ClipFixture f;
    f.bin->set_buffered([&] {
      if (f.pacing->sleeps.load() == 5) f.clip->ending = true;
      return std::size_t{1} << 30;
    });
    SendOutcome out;
    f.run(send_into(*f.clip, out, "image", 10, {}, {}, {}, pattern(10)));
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message, "cancelled");
    EXPECT_LT(f.pacing->sleeps.load(), 10);
  }
  {
    // A source already used up ends normally although the flag is set by then: here while the last block waits
    // for its turn.
    ClipFixture f;
    OpenFile file(dir / "b.bin", data);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    int polls = 0;
    f.bin->set_buffered([&] {
      if (++polls == 3) cancel->store(true);  // the 3rd of 3 blocks
      return std::size_t{0};
    });
    std::vector<std::size_t> reads;
    SendOutcome out;
    f.run(send_into(*f.clip, out, "file", data.size(), 1u, 0u, {}, BlobFile{file.fd, {}}, cancel,
                    [&](std::size_t n) { reads.push_back(n); }));
    ASSERT_TRUE(out.result) << out.result.error().message;
    EXPECT_EQ(reads, (std::vector<std::size_t>{65536, 65536, 65536}));
    EXPECT_EQ(f.bin->binary_count(), 24u);
    EXPECT_EQ(f.bin->sent_texts().back(),
              fmt::format(R"({{"t":"blob_end","id":1,"sha256":"{}"}})", session::sha256_hex(data)));
  }
}

// A file is read up to its announced size only; one that ends early is aborted as changed.
TEST(BlobSend, FileChangedSinceItWasOffered) {
  TempDir dir;
  const Bytes data = pattern(70000);
  {
    ClipFixture f;
    OpenFile file(dir / "grown.bin", data);
    SendOutcome out;
    f.run(send_into(*f.clip, out, "file", 65540, 1u, 0u, {}, BlobFile{file.fd, {}}));
    ASSERT_TRUE(out.result) << out.result.error().message;
    Bytes got;
    for (const auto& b : f.bin->binaries()) got.insert(got.end(), b.begin(), b.end());
    EXPECT_EQ(got, Bytes(data.begin(), data.begin() + 65540));
    EXPECT_EQ(f.bin->sent_texts().back(),
              fmt::format(R"({{"t":"blob_end","id":1,"sha256":"{}"}})", session::sha256_hex(got)));
  }
  {
    ClipFixture f;
    OpenFile file(dir / "shrunk.bin", data);
    SendOutcome out;
    f.run(send_into(*f.clip, out, "file", 80000, 1u, 0u, {}, BlobFile{file.fd, {}}));
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message, "changed");
    EXPECT_EQ(f.bin->sent_texts().back(), R"({"t":"blob_abort","id":1})");
    EXPECT_FALSE(f.clip->send_lock.locked());
  }
  {
    // A limit below the size stops the reads there: the download's byte limit.
    ClipFixture f;
    OpenFile file(dir / "limited.bin", data);
    SendOutcome out;
    f.run(send_into(*f.clip, out, "fm", 100, 1u, 0u, 0u, BlobFile{file.fd, 100}));
    ASSERT_TRUE(out.result) << out.result.error().message;
  }
}

TEST(BlobSend, ChannelErrorsArePassedOnAndFreeTheLock) {
  ClipFixture f;
  f.bin->fail_sends("kanal zamkniety");
  SendOutcome out;
  f.run(send_into(*f.clip, out, "image", 1, {}, {}, {}, Bytes{1}));
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message, "kanal zamkniety");
  EXPECT_FALSE(f.clip->send_lock.locked());
}

// Two blobs at once: every message of the one that took the lock first precedes the other's header.
TEST(BlobSend, TwoBlobsNeverInterleave) {
  ClipFixture f;
  // A full queue for the first 20 sleeps makes the first sender wait while holding the lock.
  f.bin->set_buffered([&] { return f.pacing->sleeps.load() < 20 ? std::size_t{1} << 30 : 0; });
  SendOutcome a, b;
  auto ta = f.runtime.spawn(send_into(*f.clip, a, "image", 20000, {}, {}, {}, pattern(20000)));
  auto tb = f.runtime.spawn(send_into(*f.clip, b, "image", 20000, {}, {}, {}, pattern(20000)));
  ASSERT_TRUE(ta.wait_for(std::chrono::seconds(30)).has_value());
  ASSERT_TRUE(tb.wait_for(std::chrono::seconds(30)).has_value());
  ASSERT_TRUE(a.result && b.result);
  const auto sent = f.bin->sent();
  ASSERT_EQ(sent.size(), 2u * (3 + 2));
  auto owner = [&](std::size_t from) {
    const auto header = text_of(sent[from]);
    EXPECT_TRUE(header.starts_with(R"({"t":"blob","id":)")) << header;
    for (std::size_t i = from + 1; i < from + 4; ++i) EXPECT_TRUE(sent[i].binary);
    EXPECT_TRUE(text_of(sent[from + 4]).starts_with(R"({"t":"blob_end")"));
    return header;
  };
  EXPECT_NE(owner(0), owner(5));
}

}  // namespace
}  // namespace pontra::transfer::test
