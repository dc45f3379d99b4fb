#include "engine/session/rtc_channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/rt/async.hpp"
#include "engine/rt/task.hpp"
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
