#include "engine/session/rtc_channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/rt/async.hpp"
#include "engine/rt/task.hpp"
#include "engine/rt/timer.hpp"
#include "engine/rtc/pc_pair.hpp"

namespace pontra::session {
namespace {

using namespace std::chrono_literals;
using rtc::test::Journal;
using rtc::test::Strand;

// The host's "control" channel through the adapter, and the viewer's end of it as the peer connection gives it.
TEST(RtcPeerChannel, CarriesBothWaysAndClosesWithinItsLimit) {
  Strand strand;
  Journal journal;
  std::vector<std::string> at_viewer;
  std::shared_ptr<rtc::DataChannel> viewer_end;
  bool viewer_closed = false;

  auto host_pc = rtc::PeerConnection::create(strand.executor(), rtc::test::loopback_config());
  auto viewer_pc = rtc::PeerConnection::create(strand.executor(), rtc::test::loopback_config());
  ASSERT_TRUE(host_pc && viewer_pc);
  std::shared_ptr<PeerChannel> channel;
  std::shared_ptr<rtc::DataChannel> host_end;
  strand.on([&] {
    (*viewer_pc)->on_data_channel([&](std::shared_ptr<rtc::DataChannel> dc) {
      dc->on_message([&](rtc::DataChannel::Message m) {
        journal.note([&] { at_viewer.emplace_back(m.data.begin(), m.data.end()); });
      });
      dc->on_close([&] { journal.note([&] { viewer_closed = true; }); });
      journal.note([&] { viewer_end = dc; });
    });
    rtc::DataChannelOptions options;
    options.label = "control";
    auto dc = (*host_pc)->create_data_channel(options);
    ASSERT_TRUE(dc);
    host_end = *dc;
    channel = rtc_peer_channel(strand.executor(), *dc);
    rtc::test::negotiate(**host_pc, **viewer_pc);
  });
  ASSERT_TRUE(journal.wait_for([&] { return viewer_end != nullptr; })) << "the channel did not reach the viewer";
  // The viewer has the channel as soon as the host's open request arrives; the host's end opens only when the
  // viewer's acknowledgement is back, which on a loaded machine can come later.
  const auto open_by = std::chrono::steady_clock::now() + 20s;
  while (strand.on([&] { return host_end->ready_state() != rtc::DataChannel::ReadyState::open; })) {
    ASSERT_LT(std::chrono::steady_clock::now(), open_by) << "the host's end did not open";
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(channel->label(), "control");
  auto incoming = channel->take_incoming();

  auto sent = rt::spawn(strand.executor(), [](std::shared_ptr<PeerChannel> c) -> rt::Awaitable<void> {
    auto r = co_await c->send_text(R"({"t":"waiting"})");
    EXPECT_TRUE(r) << r.error().message;
  }(channel));
  ASSERT_TRUE(sent.wait_for(20s));
  ASSERT_TRUE(journal.wait_for([&] { return !at_viewer.empty(); }));
  EXPECT_EQ(at_viewer[0], R"({"t":"waiting"})");

  strand.on([&] { ASSERT_TRUE(viewer_end->send_text("bye")); });
  auto got = incoming.recv_for(20s);
  ASSERT_TRUE(got) << "the viewer's message did not come through";
  EXPECT_EQ(std::string(got->data.begin(), got->data.end()), "bye");
  EXPECT_FALSE(got->binary);

  // Messages handed over together arrive as sent one by one, in order, up to the first the channel refuses (here
  // one larger than the viewer accepts), whose error is the result.
  auto batch = [&](std::vector<std::vector<std::uint8_t>> messages) {
    Result<void> out;
    auto job = rt::spawn(strand.executor(),
                         [](std::shared_ptr<PeerChannel> c, std::vector<std::vector<std::uint8_t>> m,
                            Result<void>& r) -> rt::Awaitable<void> {
                           r = co_await c->send_binaries(std::move(m));
                         }(channel, std::move(messages), out));
    EXPECT_TRUE(job.wait_for(20s));
    return out;
  };
  const std::size_t too_large = strand.on([&] { return (*host_pc)->max_message_size(); }) + 1;
  const std::vector<std::vector<std::uint8_t>> batches[] = {
      {{'a', 'b', 'c'}, {'d'}, {'e', 'f'}},
      {{'g'}, std::vector<std::uint8_t>(too_large, 'x'), {'h'}},
  };
  const auto refused = batch(batches[1]);
  EXPECT_FALSE(refused) << "a message above the peer's maximum";
  EXPECT_TRUE(batch(batches[0]));
  const std::vector<std::string> batched = {"g", "abc", "d", "ef"};
  ASSERT_TRUE(journal.wait_for([&] { return at_viewer.size() >= 1 + batched.size(); }));
  EXPECT_EQ(std::vector<std::string>(at_viewer.begin() + 1, at_viewer.end()), batched);
  const std::size_t before_burst = at_viewer.size();

  // A sender pacing itself as the blob sender does asks after every send and, while the queue is at its limit,
  // waits and asks again: the first answer may come from the send, but never below the queue, and asking again
  // while waiting sees the queue drain.
  constexpr std::size_t kPieces = 256;          // 16 MiB: more than the SCTP buffers of both ends and the limit hold
  constexpr std::size_t kPaceLimit = 1u << 20;  // well below the channel's 4 MiB queue, which refuses past it
  auto ask = [&] {
    std::size_t v = 0;
    auto job =
        rt::spawn(strand.executor(), [](std::shared_ptr<PeerChannel> c, std::size_t& out) -> rt::Awaitable<void> {
          out = co_await c->buffered_amount();
        }(channel, v));
    EXPECT_TRUE(job.wait_for(20s));
    return v;
  };
  auto queued = [&] { return strand.on([&] { return host_end->buffered_amount(); }); };
  std::vector<std::size_t> answers;
  // The viewer stops reading, so the burst stays queued at the host until it reads on.
  strand.on([&] { (*viewer_pc)->pause_data_receive(true); });
  auto burst = rt::spawn(
      strand.executor(), [](std::shared_ptr<PeerChannel> c, std::vector<std::size_t>& out) -> rt::Awaitable<void> {
        for (std::size_t i = 0; i < kPieces; ++i) {
          auto r = co_await c->send_binary(std::vector<std::uint8_t>(65536, static_cast<std::uint8_t>(i)));
          EXPECT_TRUE(r) << r.error().message;
          auto buffered = co_await c->buffered_amount();
          out.push_back(buffered);
          while (buffered >= kPaceLimit) {
            co_await rt::sleep_for(5ms);
            buffered = co_await c->buffered_amount();
          }
        }
      }(channel, answers));
  // Once the stack holds all it takes from a channel nobody reads, the queue reaches the limit and stays there.
  const auto held_by = std::chrono::steady_clock::now() + 20s;
  while (queued() < kPaceLimit) {
    ASSERT_LT(std::chrono::steady_clock::now(), held_by) << "the burst never queued";
    std::this_thread::sleep_for(10ms);
  }
  strand.on([&] { (*viewer_pc)->pause_data_receive(false); });
  ASSERT_TRUE(burst.wait_for(20s));
  const std::size_t queued_now = queued();
  ASSERT_EQ(answers.size(), kPieces);
  EXPECT_GE(answers.back(), queued_now);
  EXPECT_GE(*std::max_element(answers.begin(), answers.end()), kPaceLimit)
      << "the sender never saw the queue at its limit";
  const auto drained_by = std::chrono::steady_clock::now() + 20s;
  while (ask() > 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), drained_by) << "the queue never showed as drained";
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(journal.wait_for([&] { return at_viewer.size() == before_burst + kPieces; }));

  std::atomic<bool> confirmed{false};
  auto closing =
      rt::spawn(strand.executor(), [](std::shared_ptr<PeerChannel> c, std::atomic<bool>& out) -> rt::Awaitable<void> {
        out = co_await c->close(20s);
      }(channel, confirmed));
  ASSERT_TRUE(closing.wait_for(25s));
  EXPECT_TRUE(confirmed) << "the close was not confirmed";
  EXPECT_FALSE(incoming.recv_for(5s));
  EXPECT_TRUE(incoming.closed()) << "the incoming messages did not end with the channel";

  channel.reset();
  strand.on([&] {
    (*host_pc)->close();
    (*viewer_pc)->close();
  });
}

}  // namespace
}  // namespace pontra::session
