// The side tasks against real parts: the X11 platform under Xvfb with a fake window manager, and the viewer's
// Opus packets over a loopback peer connection.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/capture/x11_windows.hpp"
#include "engine/media/voice.hpp"
#include "engine/platform/linux_platform.hpp"
#include "engine/rt/bounded_channel.hpp"
#include "engine/rtc/rtp_packet.hpp"
#include "engine/session/bitlocker_key.hpp"
#include "engine/session/shared.hpp"
#include "engine/session/side_tasks.hpp"
#include "media_fixture.hpp"
#include "pc_pair.hpp"
#include "support/eventually.hpp"
#include "support/fake_wm.hpp"
#include "support/log_capture.hpp"
#include "support/session_harness.hpp"
#include "support/x11_event_window.hpp"
#include "support/x11_platform_suite.hpp"
#include "support/xvfb.hpp"

namespace pontra::session {
namespace {

using namespace std::chrono_literals;
using test::XInputEvent;

class SideTasksX11 : public test::X11PlatformSuite<SideTasksX11> {
 protected:
  static void SetUpTestSuite() { start(1280, 800); }
};

TEST_F(SideTasksX11, CloseTabJobActivatesTheWindowAndSendsControlW) {
  auto wm = test::FakeWm::start(server_->display());
  ASSERT_TRUE(wm) << wm.error().message;
  (*wm)->serve(true);
  test::LogCapture::get().take();
  close_tab_job(*platform_, window_->id());
  EXPECT_EQ(capture::x11_active_window(state_.get()), window_->id());
  // X key codes: Linux input event code + 8.
  constexpr std::uint8_t kCtrlL = 37, kW = 25;
  constexpr std::uint16_t kControl = XCB_MOD_MASK_CONTROL;
  EXPECT_EQ(window_->take(state_->conn()), (std::vector<XInputEvent>{{XCB_KEY_PRESS, kCtrlL, 0},
                                                                     {XCB_KEY_PRESS, kW, kControl},
                                                                     {XCB_KEY_RELEASE, kCtrlL, kControl},
                                                                     {XCB_KEY_RELEASE, kW, 0}}));
  for (const auto& r : test::LogCapture::get().take()) EXPECT_NE(r.level, log::Level::warn) << r.message;
}

TEST_F(SideTasksX11, RecoveryKeysAreUnsupportedOnLinux) {
  const auto key = recovery_key_job(*platform_, "C:");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, "unsupported");
}

// The whole request over the Linux platform: the drive is checked, then the missing reader ends it.
TEST_F(SideTasksX11, BitlockerKeyRequestsEndUnsupportedOnLinuxAfterTheDriveCheck) {
  test::SessionHarness h;
  h.build();
  h.shared->platform = std::shared_ptr<platform::Platform>(platform_.get(), [](platform::Platform*) {});
  auto control = h.open_control();
  BitlockerTaskEnv env;
  env.pool = &h.runtime.blocking();
  for (const char* drive : {"1:", "c:"}) {
    ASSERT_TRUE(h.runtime.spawn(bitlocker_key_task(h.shared, control, 3, drive, env)).wait_for(10s));
  }
  std::vector<std::string> states;
  for (const auto& m : control->sent_tagged("bitlocker_key_state")) states.emplace_back(*m.find("state")->as_string());
  EXPECT_EQ(states, (std::vector<std::string>{"bad_args", "unsupported"}));
  EXPECT_TRUE(h.host_messages().empty()) << "nobody at the computer is asked";
}

constexpr std::uint32_t kMicSsrc = 0x51c0ffee;

// The viewer's side sends Opus on a track of its own; the host's side forwards the track it receives.
struct VoicePair {
  rtc::test::Strand strand;
  rtc::test::Journal journal;
  std::unique_ptr<rtc::PeerConnection> viewer, host;
  std::shared_ptr<rtc::LocalMediaTrack> mic;
  std::shared_ptr<rtc::RemoteMediaTrack> mic_in;
  std::shared_ptr<SessionShared> shared = std::make_shared<SessionShared>();
  int connected = 0;
  std::uint16_t seq = 900;
  std::vector<rtc::Bytes> sent;

  VoicePair() {
    strand.on([this] {
      rtc::PeerConnectionConfig vc = rtc::test::loopback_config();
      vc.audio_codecs = {rtc::opus_codec()};
      viewer = rtc::PeerConnection::create(strand.executor(), vc).value();
      rtc::PeerConnectionConfig hc = rtc::test::loopback_config();
      hc.audio_codecs = {rtc::opus_codec()};
      host = rtc::PeerConnection::create(strand.executor(), hc).value();
      ASSERT_TRUE(host->add_transceiver(rtc::SectionKind::audio, rtc::Direction::recvonly));
      mic = viewer->add_track({rtc::SectionKind::audio, "krv", "mic", kMicSsrc}).value();
      for (rtc::PeerConnection* pc : {viewer.get(), host.get()})
        pc->on_state([this](rtc::PeerConnectionState s) {
          if (s == rtc::PeerConnectionState::connected) journal.note([&] { ++connected; });
        });
      host->on_track([this](std::shared_ptr<rtc::RemoteMediaTrack> t) {
        viewer_track_forward(*t, shared);
        journal.note([&] { mic_in = t; });
      });
      rtc::test::negotiate(*host, *viewer);
    });
    EXPECT_TRUE(journal.wait_for([&] { return connected == 2; }));
  }
  ~VoicePair() {
    strand.on([this] {
      viewer.reset();
      host.reset();
    });
  }

  void send(std::size_t count) {
    strand.on([&] {
      for (std::size_t k = 0; k < count; ++k) {
        rtc::RtpPacket p;
        p.payload_type = 111;
        p.ssrc = kMicSsrc;
        p.sequence = seq++;
        p.timestamp = 960u * p.sequence;
        p.payload = rtc::test::opus_packet(sent.size());
        sent.push_back(p.payload);
        ASSERT_TRUE(mic->write_rtp(rtc::write_rtp(p)));
      }
    });
  }
};

TEST(ViewerTrackForward, TheViewersOpusReachesTheSinkInOrder) {
  VoicePair pair;
  ASSERT_EQ(pair.connected, 2);
  // Until the host's side has read `count` packets of the viewer's track and handed them to the handler: the
  // track counts a packet on arrival and posts the handler's call to the strand, so one more turn of the strand
  // lets the calls posted before it run.
  const auto received = [&](std::uint64_t count) {
    const bool counted = test::eventually(
        [&] { return pair.strand.on([&] { return pair.mic_in && pair.mic_in->stats().packets_received >= count; }); });
    pair.strand.on([] {});
    return counted;
  };

  // No playback: the packets are dropped and the track goes on being read.
  pair.send(3);
  ASSERT_TRUE(received(3));

  auto [tx, rx] = rt::BoundedChannel<media::VoicePacket>(2);
  pair.shared->voice_player.set(std::make_shared<media::VoicePlayer>(tx, std::make_shared<std::atomic<bool>>(false)));
  pair.send(2);
  ASSERT_TRUE(received(5));
  pair.send(1);  // the playback is behind: dropped
  ASSERT_TRUE(received(6));
  ASSERT_EQ(rx.size(), 2u);
  for (std::size_t k = 3; k < 5; ++k) {
    auto p = rx.try_recv();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->sequence, static_cast<std::uint16_t>(900 + k));
    EXPECT_EQ(p->payload, pair.sent[k]);
  }
  pair.send(1);
  ASSERT_TRUE(received(7));
  auto last = rx.try_recv();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->sequence, 906);
  EXPECT_EQ(last->payload, pair.sent[6]);
  EXPECT_FALSE(rx.try_recv());

  // The playback dropped again: nothing more arrives.
  pair.shared->voice_player.set(nullptr);
  pair.send(1);
  ASSERT_TRUE(received(8));
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace pontra::session
