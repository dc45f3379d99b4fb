// Our PeerConnection against GStreamer's webrtcbin over 127.0.0.1, each side offering once: the channels open,
// text and binary messages cross both ways, and a close reaches the other side. And H.264 both ways: webrtcbin
// receives ours and its transport-wide feedback resolves in our sender; it sends its own and its statistics show
// our receiver's feedback.

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "engine/rtc/h264_rtp.hpp"
#include "media_fixture.hpp"
#include "pc_pair.hpp"
#include "webrtcbin_peer.hpp"

// GLib allocates a block while the library loads and never frees it. Its frames carry no frame pointers, so the
// report ends in GLib itself: GLib's allocations are excused in this program only, which is GStreamer's; ICE's own
// use of GLib is checked by the ICE tests.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace pontra::rtc::test {
namespace {

using namespace std::chrono_literals;

struct Interop : ::testing::Test {
  Strand strand;
  Journal journal;
  std::unique_ptr<PeerConnection> pc;
  std::unique_ptr<WebrtcbinPeer> wb;
  std::deque<std::string> early;  // webrtcbin's candidates from before our remote description (strand only)

  // What each side received, by channel label.
  std::map<std::string, std::vector<DataChannel::Message>> ours;
  std::map<std::string, std::vector<std::string>> their_text;
  std::map<std::string, std::vector<std::vector<std::uint8_t>>> their_binary;
  std::map<std::string, std::shared_ptr<DataChannel>> our_channels;
  std::map<std::string, std::shared_ptr<WebrtcbinChannel>> their_channels;
  std::vector<std::string> our_closed, their_closed;
  int our_open = 0, their_open = 0;
  std::vector<PacketResult> results;  // our sender's transport-wide feedback results
  std::uint64_t their_rtp = 0;
  bool connected = false;

  void SetUp() override {
    if (!WebrtcbinPeer::available()) GTEST_SKIP() << "webrtcbin is not installed";
    wb = std::make_unique<WebrtcbinPeer>();
    strand.on([this] {
      PeerConnectionConfig c = loopback_config();
      c.video_codecs = {viewer_video_codecs()[3]};
      c.rtp.on_feedback = [this](TimePoint, std::span<const PacketResult> r) {
        journal.note([&] { results.insert(results.end(), r.begin(), r.end()); });
      };
      pc = PeerConnection::create(strand.executor(), c).value();
      pc->on_state([this](PeerConnectionState s) {
        if (s == PeerConnectionState::connected) journal.note([&] { connected = true; });
      });
      pc->on_local_candidate([this](IceCandidateInit c) { wb->add_candidate(c.candidate); });
      pc->on_data_channel([this](std::shared_ptr<DataChannel> ch) {
        adopt(ch);
        journal.note([&] { ++our_open; });
      });
    });
    wb->on_candidate = [this](std::string line) {
      rt::post_to(strand.executor(), [this, line] {
        if (!pc) return;
        if (pc->remote_description())
          (void)pc->add_remote_candidate({line, "0", 0});
        else
          early.push_back(line);
      });
    };
    wb->on_rtp = [this] { journal.note([&] { ++their_rtp; }); };
    wb->on_channel = [this](std::shared_ptr<WebrtcbinChannel> ch) {
      watch(ch);
      journal.note([&] {
        their_channels[ch->label()] = ch;
        ++their_open;
      });
    };
  }

  void TearDown() override {
    // webrtcbin first: once its pipeline has stopped no callback of it runs any more.
    wb.reset();
    their_channels.clear();
    strand.on([this] { pc.reset(); });
  }

  void adopt(const std::shared_ptr<DataChannel>& ch) {
    const std::string label = ch->label();
    our_channels[label] = ch;
    ch->on_open([this] { journal.note([&] { ++our_open; }); });
    ch->on_close([this, label] { journal.note([&] { our_closed.push_back(label); }); });
    ch->on_message(
        [this, label](DataChannel::Message m) { journal.note([&] { ours[label].push_back(std::move(m)); }); });
  }

  void watch(const std::shared_ptr<WebrtcbinChannel>& ch) {
    const std::string label = ch->label();
    ch->on_open = [this] { journal.note([&] { ++their_open; }); };
    ch->on_close = [this, label] { journal.note([&] { their_closed.push_back(label); }); };
    ch->on_text = [this, label](std::string t) { journal.note([&] { their_text[label].push_back(std::move(t)); }); };
    ch->on_binary = [this, label](std::vector<std::uint8_t> b) {
      journal.note([&] { their_binary[label].push_back(std::move(b)); });
    };
  }

  void flush_early() {
    for (auto& line : std::exchange(early, {})) (void)pc->add_remote_candidate({line, "0", 0});
  }
};

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return b;
}

TEST_F(Interop, WebrtcbinOffersAndWeAnswer) {
  auto theirs = wb->create_channel("control");
  ASSERT_TRUE(theirs);
  watch(theirs);
  auto offer = wb->create_offer();
  ASSERT_TRUE(offer);
  auto answer = strand.on([&]() -> Result<Description> {
    if (auto r = pc->set_remote_description({SdpType::offer, *offer}); !r) return fail(r.error());
    flush_early();
    auto a = pc->create_answer();
    if (!a) return a;
    if (auto r = pc->set_local_description(*a); !r) return fail(r.error());
    return a;
  });
  ASSERT_TRUE(answer) << answer.error().message << "\n" << *offer;
  ASSERT_TRUE(wb->set_remote(answer->sdp, false)) << answer->sdp;
  ASSERT_TRUE(journal.wait_for([&] { return our_open == 1 && their_open == 1; }, 30s))
      << our_open << " / " << their_open;

  const auto blob = pattern(65536);  // webrtcbin announces no max-message-size, so 64 KiB is its limit
  ASSERT_TRUE(theirs->send_text("from webrtcbin"));
  ASSERT_TRUE(theirs->send_binary(pattern(1000)));
  strand.on([&] {
    auto& ch = *our_channels.at("control");
    EXPECT_EQ(pc->max_message_size(), 65536u);
    EXPECT_TRUE(ch.send_text("from us"));
    EXPECT_TRUE(ch.send_binary(blob));
    EXPECT_FALSE(ch.send_binary(pattern(65537)));
  });
  ASSERT_TRUE(journal.wait_for(
      [&] {
        return ours["control"].size() == 2 && their_text["control"].size() == 1 && their_binary["control"].size() == 1;
      },
      20s));
  std::lock_guard lock(journal.mu);
  EXPECT_EQ(std::string(ours["control"][0].data.begin(), ours["control"][0].data.end()), "from webrtcbin");
  EXPECT_EQ(ours["control"][1].data, pattern(1000));
  EXPECT_TRUE(ours["control"][1].binary);
  EXPECT_EQ(their_text["control"][0], "from us");
  EXPECT_EQ(their_binary["control"][0], blob);
}

TEST_F(Interop, WeOfferAndWebrtcbinAnswers) {
  auto offer = strand.on([&]() -> Result<Description> {
    for (const char* label : {"control", "ptr"}) {
      DataChannelOptions o;
      o.label = label;
      if (o.label == "ptr") {
        o.ordered = false;
        o.max_retransmits = 0;
      }
      auto ch = pc->create_data_channel(o);
      if (!ch) return fail(ch.error());
      adopt(*ch);
    }
    auto d = pc->create_offer();
    if (!d) return d;
    if (auto r = pc->set_local_description(*d); !r) return fail(r.error());
    return d;
  });
  ASSERT_TRUE(offer) << offer.error().message;
  ASSERT_TRUE(wb->set_remote(offer->sdp, true)) << offer->sdp;
  auto answer = wb->create_answer();
  ASSERT_TRUE(answer);
  auto set = strand.on([&] {
    auto r = pc->set_remote_description({SdpType::answer, *answer});
    flush_early();
    return r;
  });
  ASSERT_TRUE(set) << set.error().message << "\n" << *answer;
  ASSERT_TRUE(journal.wait_for([&] { return our_open == 2 && their_channels.size() == 2; }, 30s))
      << our_open << " / " << their_open;

  strand.on([&] {
    EXPECT_TRUE(our_channels.at("control")->send_text("ordered"));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(our_channels.at("ptr")->send_text("move " + std::to_string(i)));
  });
  std::shared_ptr<WebrtcbinChannel> control, ptr;
  {
    std::lock_guard lock(journal.mu);
    control = their_channels.at("control");
    ptr = their_channels.at("ptr");
  }
  ASSERT_TRUE(control->send_text("back"));
  ASSERT_TRUE(ptr->send_binary(pattern(10)));
  ASSERT_TRUE(journal.wait_for([&] {
    return their_text["control"].size() == 1 && their_text["ptr"].size() == 5 && ours["control"].size() == 1 &&
           ours["ptr"].size() == 1;
  }));

  // Our close resets the stream; webrtcbin reports the channel closed.
  strand.on([&] { our_channels.at("control")->close(); });
  ASSERT_TRUE(journal.wait_for([&] { return !their_closed.empty() && !our_closed.empty(); }));
  std::lock_guard lock(journal.mu);
  EXPECT_EQ(their_closed, std::vector<std::string>{"control"});
  EXPECT_EQ(ours["ptr"][0].data, Bytes(pattern(10)));
}

TEST_F(Interop, WebrtcbinReceivesOurVideoAndItsFeedbackResolves) {
  constexpr std::uint32_t kSsrc = 0x51f0c0de;
  ASSERT_TRUE(
      wb->add_receiver("application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
                       "packetization-mode=(string)1,profile-level-id=(string)42e01f,rtcp-fb-nack=(boolean)true,"
                       "rtcp-fb-nack-pli=(boolean)true,rtcp-fb-transport-cc=(boolean)true,"
                       "extmap-3=(string)http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"));
  auto offer = wb->create_offer();
  ASSERT_TRUE(offer);
  std::shared_ptr<LocalMediaTrack> video;
  auto answer = strand.on([&]() -> Result<Description> {
    auto track = pc->add_track({SectionKind::video, "krv", "screen", kSsrc});
    if (!track) return fail(track.error());
    video = *track;
    if (auto r = pc->set_remote_description({SdpType::offer, *offer}); !r) return fail(r.error());
    flush_early();
    auto a = pc->create_answer();
    if (!a) return a;
    if (auto r = pc->set_local_description(*a); !r) return fail(r.error());
    return a;
  });
  ASSERT_TRUE(answer) << answer.error().message << "\n" << *offer;
  const auto sdp = parse_sdp(answer->sdp).value();
  ASSERT_EQ(sdp.media.size(), 1u);
  ASSERT_EQ(sdp.media[0].codecs.size(), 1u);
  EXPECT_EQ(sdp.media[0].codecs[0].payload_type, 102);
  EXPECT_EQ(sdp.media[0].extensions, (std::vector<SdpExtmap>{{3, std::string(kExtTransportCc)}}));
  ASSERT_TRUE(wb->set_remote(answer->sdp, false)) << answer->sdp;
  ASSERT_TRUE(journal.wait_for([&] { return connected; }, 30s));

  // Three bursts of ten access units, each waited for, so nothing outruns a buffer.
  H264RtpPacketizer packetizer({1100, 102, kSsrc, 4000, 0});
  std::uint64_t sent = 0;
  for (std::size_t burst = 0; burst < 3; ++burst) {
    strand.on([&] {
      for (std::size_t i = burst * 10; i < burst * 10 + 10; ++i) {
        const auto packets = packetizer.packetize(h264_access_unit(i, 30, 8000), 3000).value();
        for (const auto& p : packets) {
          ASSERT_TRUE(video->write_rtp(p));
          ++sent;
        }
      }
    });
    ASSERT_TRUE(journal.wait_for([&] { return their_rtp >= sent; }, 20s)) << their_rtp << " of " << sent;
  }
  // webrtcbin's feedback resolves what we numbered, all received. Feedback that comes later than the sender's
  // 2 s history cannot be resolved, and on a loaded machine webrtcbin's report interval can exceed it, so only
  // the packets of one burst are required to resolve; usually all do.
  std::map<std::uint16_t, PacketResult> by_tw;
  (void)journal.wait_for(
      [&] {
        for (const auto& r : results) by_tw.emplace(r.tw_seq, r);
        return by_tw.size() >= sent;
      },
      20s);
  std::lock_guard lock(journal.mu);
  ASSERT_GE(by_tw.size(), sent / 3) << by_tw.size() << " results for " << sent << " packets";
  EXPECT_LE(by_tw.size(), sent);
  EXPECT_EQ(their_rtp, sent);
  for (const auto& [tw, r] : by_tw) {
    EXPECT_TRUE(r.received) << tw;
    EXPECT_EQ(r.ssrc, kSsrc);
    EXPECT_TRUE(r.arrival.has_value());
  }
}

TEST_F(Interop, WebrtcbinSendsVideoAndTakesOurFeedback) {
  ASSERT_TRUE(wb->add_h264_sender(
      "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
      "packetization-mode=(string)1,profile-level-id=(string)42e01f,rtcp-fb-nack=(boolean)true,"
      "rtcp-fb-nack-pli=(boolean)true,rtcp-fb-transport-cc=(boolean)true,"
      "extmap-3=(string)http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"));
  std::vector<ReceivedRtp> got;
  auto offer = wb->create_offer();
  ASSERT_TRUE(offer);
  auto answer = strand.on([&]() -> Result<Description> {
    pc->on_track([&](std::shared_ptr<RemoteMediaTrack> t) {
      t->on_rtp([&](ReceivedRtp p) { journal.note([&] { got.push_back(std::move(p)); }); });
    });
    if (auto r = pc->set_remote_description({SdpType::offer, *offer}); !r) return fail(r.error());
    flush_early();
    auto a = pc->create_answer();
    if (!a) return a;
    if (auto r = pc->set_local_description(*a); !r) return fail(r.error());
    return a;
  });
  ASSERT_TRUE(answer) << answer.error().message << "\n" << *offer;
  ASSERT_TRUE(wb->set_remote(answer->sdp, false)) << answer->sdp;
  ASSERT_TRUE(journal.wait_for([&] { return connected; }, 30s));

  // One access unit at a time, each waited for, until webrtcbin reports packets our feedback said arrived.
  std::vector<Bytes> sent;
  auto units_received = [&] { return std::count_if(got.begin(), got.end(), [](const auto& p) { return p.marker; }); };
  std::optional<WebrtcbinPeer::TwccStats> stats;
  for (std::size_t i = 0; i < 600 && !(stats && stats->packets_received > 0); ++i) {
    sent.push_back(h264_access_unit(i, 30, 8000));
    // The payloader announces the profile of the stream's parameter set: constrained baseline 3.1.
    if (i % 30 == 0) std::copy_n(std::begin({0x42, 0xe0, 0x1f}), 3, sent.back().begin() + 5);
    ASSERT_TRUE(wb->push_access_unit(sent.back(), i * 33'333'333ull));
    ASSERT_TRUE(journal.wait_for([&] { return units_received() >= static_cast<long>(sent.size()); }, 20s))
        << units_received() << " of " << sent.size();
    stats = wb->twcc_stats();
  }
  ASSERT_TRUE(stats);
  EXPECT_GT(stats->packets_received, 0u);
  EXPECT_EQ(stats->packets_received, stats->packets_sent);
  EXPECT_EQ(stats->loss_percent, 0.0);

  // What webrtcbin packetized arrives whole and in order.
  std::lock_guard lock(journal.mu);
  H264Depacketizer d;
  std::vector<Bytes> units;
  Bytes au;
  for (std::size_t k = 0; k < got.size(); ++k) {
    if (k > 0) {
      EXPECT_EQ(got[k].sequence, static_cast<std::uint16_t>(got[k - 1].sequence + 1));
    }
    EXPECT_TRUE(d.push(got[k].payload, au));
    if (got[k].marker) units.push_back(std::exchange(au, {}));
  }
  EXPECT_EQ(units, sent);
}

}  // namespace
}  // namespace pontra::rtc::test
