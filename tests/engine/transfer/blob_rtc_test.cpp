#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "clip_fixture.hpp"
#include "engine/protocol/blob.hpp"
#include "engine/rtc/pc_pair.hpp"
#include "engine/session/rtc_channel.hpp"
#include "engine/transfer/blob_send.hpp"
#include "support/temp_dir.hpp"

namespace pontra::transfer::test {
namespace {

using namespace std::chrono_literals;
using rtc::test::Journal;
using rtc::test::Strand;

// A 64 MiB file from the host's "clip-bin" over two real peer connections on 127.0.0.1, received and verified.
TEST(BlobSendRtc, LargeFileArrivesVerifiedAndIdentical) {
  pontra::test::TempDir dir;
  constexpr std::size_t kSize = 64u << 20;
  std::vector<std::uint8_t> data(kSize);
  std::uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  const auto path = dir / "big.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), kSize);

  Strand strand;
  Journal journal;
  session::BlobReceiver receiver;
  std::vector<std::uint8_t> got;
  got.reserve(kSize);
  std::optional<session::ClosedBlob> closed;
  bool overlong = false;
  std::shared_ptr<rtc::DataChannel> viewer_end;

  auto host_pc = rtc::PeerConnection::create(strand.executor(), rtc::test::loopback_config());
  auto viewer_pc = rtc::PeerConnection::create(strand.executor(), rtc::test::loopback_config());
  ASSERT_TRUE(host_pc && viewer_pc);
  std::shared_ptr<session::PeerChannel> channel;
  std::shared_ptr<rtc::DataChannel> host_end;
  strand.on([&] {
    (*viewer_pc)->on_data_channel([&](std::shared_ptr<rtc::DataChannel> dc) {
      dc->on_message([&](rtc::DataChannel::Message m) {
        if (m.binary) {
          auto r = receiver.piece(m.data);
          if (r.result == session::BlobReceiver::PieceResult::taken) {
            got.insert(got.end(), m.data.begin(), m.data.end());
          } else {
            journal.note([&] { overlong = true; });
          }
          return;
        }
        auto msg =
            session::parse_bin_msg(std::string_view(reinterpret_cast<const char*>(m.data.data()), m.data.size()));
        if (!msg) return;
        if (auto* h = std::get_if<session::bin_msg::Blob>(&*msg)) {
          receiver.open(*h, session::BlobHold::stream);
        } else if (auto* e = std::get_if<session::bin_msg::BlobEnd>(&*msg)) {
          auto c = receiver.end(*e);
          journal.note([&] { closed = std::move(c); });
        } else if (auto* a = std::get_if<session::bin_msg::BlobAbort>(&*msg)) {
          auto c = receiver.abort(*a);
          journal.note([&] { closed = std::move(c); });
        }
      });
      journal.note([&] { viewer_end = dc; });
    });
    rtc::DataChannelOptions options;
    options.label = "clip-bin";
    auto dc = (*host_pc)->create_data_channel(options);
    ASSERT_TRUE(dc);
    host_end = *dc;
    channel = session::rtc_peer_channel(strand.executor(), *dc);
    rtc::test::negotiate(**host_pc, **viewer_pc);
  });
  ASSERT_TRUE(journal.wait_for([&] { return viewer_end != nullptr; })) << "the channel did not reach the viewer";
  // The viewer has the channel as soon as the host's open request arrives; the host's end takes messages only once
  // the viewer's acknowledgement is back, which on a loaded machine can come later.
  const auto open_by = std::chrono::steady_clock::now() + 20s;
  while (strand.on([&] { return host_end->ready_state() != rtc::DataChannel::ReadyState::open; })) {
    ASSERT_LT(std::chrono::steady_clock::now(), open_by) << "the host's end did not open";
    std::this_thread::sleep_for(10ms);
  }

  ClipFixture f;
  f.clip->pacing = std::make_shared<BlobPacing>();  // real time on a real link
  f.clip->clip_bin.set(channel);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Result<void> result = fail("not run");
  auto task = f.runtime.spawn([](ClipShared& clip, int file, Result<void>& out) -> rt::Awaitable<void> {
    BlobSource source = BlobFile{file, {}};
    out = co_await clip_blob_send(clip, "file", kSize, 1u, 0u, std::nullopt, std::move(source));
  }(*f.clip, fd, result));
  ASSERT_TRUE(task.wait_for(100s).has_value()) << "the send did not end";
  ::close(fd);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(journal.wait_for([&] { return closed.has_value(); }, 60s)) << "no end reached the viewer";
  EXPECT_FALSE(overlong);
  EXPECT_EQ(closed->how, session::BlobClose::verified);
  EXPECT_EQ(closed->received, kSize);
  EXPECT_TRUE(got == data) << "the bytes differ";

  channel.reset();
  f.clip->clip_bin.set(nullptr);
  strand.on([&] {
    (*host_pc)->close();
    (*viewer_pc)->close();
  });
}

}  // namespace
}  // namespace pontra::transfer::test
