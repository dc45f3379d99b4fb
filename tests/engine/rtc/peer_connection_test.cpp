// Two PeerConnections negotiating over 127.0.0.1: a viewer that offers receive-only media and the four session
// channels, a host that answers with its tracks. Channels, messages, media, close and teardown.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "pc_pair.hpp"

namespace pontra::rtc::test {
namespace {

using namespace std::chrono_literals;
using State = PeerConnectionState;

struct Side {
  std::unique_ptr<PeerConnection> pc;
  std::vector<State> states;
  std::map<std::string, std::shared_ptr<DataChannel>> channels;  // by label
  std::map<std::string, std::vector<DataChannel::Message>> received;
  std::vector<std::string> opened, closed;
  std::vector<std::shared_ptr<RemoteMediaTrack>> tracks;
  std::vector<ReceivedRtp> rtp;
  std::vector<std::string> log;  // "open label", "msg label text" and "close label", in callback order
};

struct SessionPair {
  Strand strand;
  Journal journal;
  Side viewer, host;
  std::shared_ptr<LocalMediaTrack> video;

  SessionPair() {
    strand.on([this] {
      PeerConnectionConfig vc = loopback_config();
      vc.video_codecs = viewer_video_codecs();
      vc.audio_codecs = {opus_codec()};
      viewer.pc = PeerConnection::create(strand.executor(), vc).value();
      PeerConnectionConfig hc = loopback_config();
      hc.video_codecs = {viewer_video_codecs()[3]};  // the host's choice: 108, constrained baseline
      hc.audio_codecs = {opus_codec()};
      host.pc = PeerConnection::create(strand.executor(), hc).value();
      for (Side* s : {&viewer, &host}) watch(*s);
      ASSERT_TRUE(viewer.pc->add_transceiver(SectionKind::video, Direction::recvonly));
      ASSERT_TRUE(viewer.pc->add_transceiver(SectionKind::audio, Direction::recvonly));
      for (const char* label : {"control", "clip-bin", "lossless", "ptr"}) {
        DataChannelOptions o;
        o.label = label;
        if (o.label == "ptr") {
          o.ordered = false;
          o.max_retransmits = 0;
        }
        auto ch = viewer.pc->create_data_channel(o);
        ASSERT_TRUE(ch);
        adopt(viewer, *ch);
      }
      video = host.pc->add_track({SectionKind::video, "krv", "screen", 0x1234abcd}).value();
    });
  }

  ~SessionPair() {
    strand.on([this] {
      viewer.pc.reset();
      host.pc.reset();
    });
  }

  void watch(Side& s) {
    s.pc->on_state([this, &s](State st) { journal.note([&] { s.states.push_back(st); }); });
    s.pc->on_data_channel([this, &s](std::shared_ptr<DataChannel> ch) {
      adopt(s, ch);
      journal.note([&] {
        s.opened.push_back(ch->label());
        s.log.push_back("open " + ch->label());
      });
    });
    s.pc->on_track([this, &s](std::shared_ptr<RemoteMediaTrack> t) {
      t->on_rtp([this, &s](ReceivedRtp p) { journal.note([&] { s.rtp.push_back(std::move(p)); }); });
      journal.note([&] { s.tracks.push_back(t); });
    });
  }

  void adopt(Side& s, const std::shared_ptr<DataChannel>& ch) {
    const std::string label = ch->label();
    s.channels[label] = ch;
    ch->on_open([this, &s, label] { journal.note([&] { s.opened.push_back(label); }); });
    ch->on_close([this, &s, label] {
      journal.note([&] {
        s.closed.push_back(label);
        s.log.push_back("close " + label);
      });
    });
    ch->on_message([this, &s, label](DataChannel::Message m) {
      journal.note([&] {
        s.log.push_back("msg " + label + " " + std::string(m.data.begin(), m.data.end()));
        s.received[label].push_back(std::move(m));
      });
    });
  }

  void connect() {
    strand.on([this] { negotiate(*viewer.pc, *host.pc); });
    ASSERT_TRUE(journal.wait_for([&] { return viewer.opened.size() == 4 && host.opened.size() == 4; }))
        << viewer.opened.size() << " / " << host.opened.size();
  }

  std::size_t count(Side& s, const std::string& label) {
    std::lock_guard lock(journal.mu);
    return s.received[label].size();
  }
};

bool has_state(const std::vector<State>& v, State s) { return std::find(v.begin(), v.end(), s) != v.end(); }

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31);
  return b;
}

TEST(PeerConnection, ViewerOfferAndHostAnswerCarryTheCodecTable) {
  SessionPair t;
  t.strand.on([&] {
    auto offer = t.viewer.pc->create_offer().value();
    auto sdp = parse_sdp(offer.sdp).value();
    ASSERT_EQ(sdp.media.size(), 3u);
    EXPECT_EQ(sdp.bundle, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(sdp.media[0].codecs, viewer_video_codecs());
    EXPECT_EQ(sdp.media[0].direction, Direction::recvonly);
    EXPECT_EQ(sdp.media[1].codecs, std::vector<RtpCodec>{opus_codec()});
    EXPECT_EQ(sdp.media[1].direction, Direction::recvonly);
    EXPECT_EQ(sdp.media[2].kind, SectionKind::application);
    EXPECT_EQ(sdp.media[2].setup, "actpass");
    ASSERT_TRUE(t.viewer.pc->set_local_description(offer));
    ASSERT_TRUE(t.host.pc->set_remote_description(offer));
    auto answer = parse_sdp(t.host.pc->create_answer().value().sdp).value();
    ASSERT_EQ(answer.media.size(), 3u);
    // Video: only the host's profile, sending, with its SSRC; audio: no track, so inactive.
    ASSERT_EQ(answer.media[0].codecs.size(), 1u);
    EXPECT_EQ(answer.media[0].codecs[0].payload_type, 108);
    EXPECT_EQ(answer.media[0].direction, Direction::sendonly);
    EXPECT_EQ(answer.media[0].ssrcs, std::vector<std::uint32_t>{0x1234abcd});
    EXPECT_EQ(answer.media[1].direction, Direction::inactive);
    EXPECT_EQ(answer.media[0].setup, "active");
    EXPECT_EQ(answer.media[2].max_message_size, 262144u);
  });
}

TEST(PeerConnection, FourChannelsCarryTextBinaryAndUnorderedMessages) {
  SessionPair t;
  t.connect();
  t.strand.on([&] {
    EXPECT_EQ(t.viewer.pc->state(), State::connected);
    // The host sees the channels with the options the viewer gave them.
    const auto& ptr = t.host.channels.at("ptr")->options();
    EXPECT_FALSE(ptr.ordered);
    EXPECT_EQ(ptr.max_retransmits, 0u);
    EXPECT_TRUE(t.host.channels.at("control")->options().ordered);
    EXPECT_FALSE(t.host.channels.at("control")->options().max_retransmits);
    EXPECT_EQ(t.viewer.pc->max_message_size(), 262144u);
  });
  EXPECT_TRUE(has_state(t.viewer.states, State::connecting));
  EXPECT_TRUE(has_state(t.host.states, State::connected));

  const Bytes big = pattern(t.strand.on([&] { return t.viewer.pc->max_message_size(); }), 7);
  t.strand.on([&] {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(t.viewer.channels.at("control")->send_text(fmt::format("m{}", i)));
    ASSERT_TRUE(t.viewer.channels.at("control")->send_text(""));
    ASSERT_TRUE(t.host.channels.at("clip-bin")->send_binary(big));
    ASSERT_TRUE(t.host.channels.at("clip-bin")->send_binary({}));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(t.viewer.channels.at("ptr")->send_text(fmt::format("p{}", i)));
    // One byte over what the peer accepts is refused at once.
    Bytes over(big.size() + 1);
    EXPECT_FALSE(t.host.channels.at("lossless")->send_binary(over));
  });
  ASSERT_TRUE(t.journal.wait_for([&] {
    return t.host.received["control"].size() == 21 && t.viewer.received["clip-bin"].size() == 2 &&
           t.host.received["ptr"].size() == 10;
  }));
  std::lock_guard lock(t.journal.mu);
  const auto& control = t.host.received["control"];
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(control[i].binary);
    EXPECT_EQ(std::string(control[i].data.begin(), control[i].data.end()), fmt::format("m{}", i));
  }
  EXPECT_TRUE(control[20].data.empty());
  EXPECT_FALSE(control[20].binary);
  const auto& clip = t.viewer.received["clip-bin"];
  EXPECT_TRUE(clip[0].binary);
  EXPECT_EQ(clip[0].data, big);
  EXPECT_TRUE(clip[1].binary);
  EXPECT_TRUE(clip[1].data.empty());
}

TEST(PeerConnection, ClosingAChannelIsSeenOnBothSides) {
  SessionPair t;
  t.connect();
  t.strand.on([&] { t.viewer.channels.at("lossless")->close(); });
  ASSERT_TRUE(t.journal.wait_for([&] { return !t.host.closed.empty() && !t.viewer.closed.empty(); }));
  t.strand.on([&] {
    EXPECT_EQ(t.host.closed, std::vector<std::string>{"lossless"});
    EXPECT_EQ(t.host.channels.at("lossless")->ready_state(), DataChannel::ReadyState::closed);
    EXPECT_FALSE(t.host.channels.at("lossless")->send_text("late"));
    // The others keep working.
    EXPECT_TRUE(t.host.channels.at("control")->send_text("still here"));
  });
  ASSERT_TRUE(t.journal.wait_for([&] { return t.viewer.received["control"].size() == 1; }));
}

// Messages read together reach their handlers in one job, yet never ahead of the channel's announcement nor
// after its close, and each channel's messages keep their order.
TEST(PeerConnection, BurstsOfMessagesKeepTheirPlaceAmongChannelEvents) {
  SessionPair t;
  t.connect();
  // The host hears of the new channel amid a stream of control messages, then gets its messages and its close
  // amid more of them.
  t.strand.on([&] {
    DataChannelOptions o;
    o.label = "late";
    auto ch = t.viewer.pc->create_data_channel(o);
    ASSERT_TRUE(ch);
    t.adopt(t.viewer, *ch);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(t.viewer.channels.at("control")->send_text(fmt::format("{}", i)));
  });
  ASSERT_TRUE(t.journal.wait_for([&] { return t.viewer.opened.size() == 5; }));
  t.strand.on([&] {
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(t.viewer.channels.at("late")->send_text(fmt::format("{}", i)));
      ASSERT_TRUE(t.viewer.channels.at("control")->send_text(fmt::format("{}", 50 + i)));
    }
    t.viewer.channels.at("late")->close();
    for (int i = 100; i < 150; ++i) ASSERT_TRUE(t.viewer.channels.at("control")->send_text(fmt::format("{}", i)));
  });
  ASSERT_TRUE(t.journal.wait_for([&] { return t.host.received["control"].size() == 150 && !t.host.closed.empty(); }));
  std::lock_guard lock(t.journal.mu);
  std::vector<std::string> late, control;
  for (const auto& e : t.host.log) {
    if (e.starts_with("msg late ") || e == "open late" || e == "close late") late.push_back(e);
    if (e.starts_with("msg control ")) control.push_back(e);
  }
  std::vector<std::string> want_late{"open late"}, want_control;
  for (int i = 0; i < 50; ++i) want_late.push_back(fmt::format("msg late {}", i));
  for (int i = 0; i < 150; ++i) want_control.push_back(fmt::format("msg control {}", i));
  want_late.push_back("close late");
  EXPECT_EQ(late, want_late);
  EXPECT_EQ(control, want_control);
}

TEST(PeerConnection, HostVideoReachesTheViewersRemoteTrack) {
  SessionPair t;
  t.connect();
  ASSERT_TRUE(t.journal.wait_for([&] { return t.viewer.tracks.size() == 1; }));
  EXPECT_EQ(t.viewer.tracks[0]->kind(), SectionKind::video);
  EXPECT_TRUE(t.host.tracks.empty());  // the viewer sends nothing
  auto packet = [](std::uint16_t seq) {
    Bytes p{0x80, 108, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0, 9, 0x12, 0x34,
            0xab, 0xcd};
    p.resize(900, static_cast<std::uint8_t>(seq));
    return p;
  };
  // Keys may be a moment behind the channels on the sending side, so the first packets may be refused.
  bool arrived = false;
  for (int i = 0; i < 20 && !arrived; ++i) {
    t.strand.on([&] { (void)t.video->write_rtp(packet(1)); });
    arrived = t.journal.wait_for([&] { return !t.viewer.rtp.empty(); }, 1s);
  }
  ASSERT_TRUE(arrived);
  const auto sent = t.strand.on([&] { return t.video->stats(); });
  EXPECT_GE(sent.packets_sent, 1u);
  EXPECT_EQ(sent.bytes_sent, sent.packets_sent * 888);
  std::lock_guard lock(t.journal.mu);
  // The sender's chain added the transport-wide sequence number; the track hands out the fields and the payload.
  const ReceivedRtp& got = t.viewer.rtp[0];
  EXPECT_EQ(got.sequence, 1);
  EXPECT_EQ(got.timestamp, 9u);
  EXPECT_EQ(got.ssrc, 0x1234abcdu);
  EXPECT_EQ(got.payload_type, 108);
  EXPECT_EQ(got.payload, Bytes(888, 1));
}

TEST(PeerConnection, PausedDataReceiveHoldsThePeersMessagesUntilResumed) {
  SessionPair t;
  t.connect();
  auto packet = [](std::uint16_t seq) {
    Bytes p{0x80, 108, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0, 9, 0x12, 0x34,
            0xab, 0xcd};
    p.resize(200, 1);
    return p;
  };
  // Media first, so the keys are there and a packet written after the messages travels behind them.
  bool arrived = false;
  for (int i = 0; i < 20 && !arrived; ++i) {
    t.strand.on([&] { (void)t.video->write_rtp(packet(static_cast<std::uint16_t>(i))); });
    arrived = t.journal.wait_for([&] { return !t.viewer.rtp.empty(); }, 1s);
  }
  ASSERT_TRUE(arrived);
  const std::size_t rtp_before = t.strand.on([&] {
    t.viewer.pc->pause_data_receive(true);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(t.host.channels.at("control")->send_text(fmt::format("h{}", i)));
    std::lock_guard lock(t.journal.mu);
    return t.viewer.rtp.size();
  });
  t.strand.on([&] { EXPECT_TRUE(t.video->write_rtp(packet(100))); });
  ASSERT_TRUE(t.journal.wait_for([&] { return t.viewer.rtp.size() > rtp_before; }));
  EXPECT_EQ(t.count(t.viewer, "control"), 0u) << "nothing is taken while paused";

  t.strand.on([&] { t.viewer.pc->pause_data_receive(false); });
  ASSERT_TRUE(t.journal.wait_for([&] { return t.viewer.received["control"].size() == 5; }));
  std::lock_guard lock(t.journal.mu);
  for (int i = 0; i < 5; ++i) {
    const auto& m = t.viewer.received["control"][static_cast<std::size_t>(i)];
    EXPECT_EQ(std::string(m.data.begin(), m.data.end()), fmt::format("h{}", i));
  }
}

TEST(PeerConnection, CloseEndsTheOtherSideAndHandlesOutliveTheConnection) {
  SessionPair t;
  t.connect();
  std::shared_ptr<DataChannel> control = t.strand.on([&] { return t.viewer.channels.at("control"); });
  t.strand.on([&] { t.viewer.pc->close(); });
  ASSERT_TRUE(t.journal.wait_for([&] { return t.host.closed.size() == 4 && has_state(t.host.states, State::closed); }))
      << t.host.closed.size();
  t.strand.on([&] {
    EXPECT_EQ(t.viewer.pc->state(), State::closed);
    EXPECT_FALSE(control->send_text("after close"));
    t.viewer.pc.reset();
    EXPECT_FALSE(control->send_text("after destruction"));
    EXPECT_EQ(control->buffered_amount(), 0u);
  });
}

TEST(PeerConnection, CallsOutOfOrderFail) {
  Strand strand;
  strand.on([&] {
    auto pc = PeerConnection::create(strand.executor(), loopback_config()).value();
    EXPECT_FALSE(pc->create_offer());  // nothing to offer
    EXPECT_FALSE(pc->create_answer());
    EXPECT_FALSE(pc->add_remote_candidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0}));
    EXPECT_FALSE(pc->set_remote_description({SdpType::offer, "v=0\r\n"}));
    EXPECT_FALSE(pc->add_transceiver(SectionKind::video, Direction::sendrecv));
    DataChannelOptions both;
    both.label = "x";
    both.max_retransmits = 1;
    both.max_packet_life_ms = 100;
    EXPECT_FALSE(pc->create_data_channel(both));
    DataChannelOptions ok;
    ok.label = "x";
    ASSERT_TRUE(pc->create_data_channel(ok));
    auto offer = pc->create_offer().value();
    auto changed = offer;
    changed.sdp.replace(changed.sdp.find("a=ice-ufrag:") + 12, 4, "zzzz");
    EXPECT_FALSE(pc->set_local_description(changed));
    EXPECT_TRUE(pc->set_local_description(offer));
    EXPECT_FALSE(pc->set_remote_description(offer));  // an offer after our own offer
  });
}

// The session id and the CNAME come from the secure random source; when it fails nothing starts, rather than a
// connection whose ids anyone could guess.
TEST(PeerConnection, ARandomSourceThatFailsFailsTheStart) {
  Strand strand;
  strand.on([&] {
    for (int failing_call : {1, 2}) {
      SCOPED_TRACE(failing_call);
      PeerConnectionConfig c = loopback_config();
      int calls = 0;
      c.random_bytes = [&](std::span<std::uint8_t> out) {
        std::fill(out.begin(), out.end(), 0x41);
        return ++calls != failing_call;
      };
      auto pc = PeerConnection::create(strand.executor(), c);
      ASSERT_FALSE(pc);
      EXPECT_EQ(pc.error().message, "the random source failed");
    }

    PeerConnectionConfig c = loopback_config();
    c.random_bytes = [](std::span<std::uint8_t> out) {
      std::fill(out.begin(), out.end(), 0x41);
      return true;
    };
    auto pc = PeerConnection::create(strand.executor(), c).value();
    auto track = pc->add_track({SectionKind::video, "krv", "screen", 0x1234abcd}).value();
    DataChannelOptions o;
    o.label = "control";
    ASSERT_TRUE(pc->create_data_channel(o));
    const std::string sdp = pc->create_offer().value().sdp;
    EXPECT_NE(sdp.find(fmt::format("o=- {} ", 0x4141414141414141ull >> 2)), std::string::npos) << sdp;
    // 0x41 is 65, the fourth letter of the token alphabet.
    EXPECT_NE(sdp.find("cname:" + std::string(16, 'D')), std::string::npos) << sdp;
  });
}

}  // namespace
}  // namespace pontra::rtc::test
