// A host PeerConnection sending H.264 and Opus to a viewer over 127.0.0.1: on a clean link every packet arrives
// in order and the access units reassemble byte for byte; through a UDP relay that drops first transmissions,
// NACK fills the video holes and the host's transport-wide feedback results account for every packet the relay
// passed or dropped. Through a relay that delays each way, the viewer, which sends no media, reads the round trip
// on its selected pair.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "engine/rtc/h264_rtp.hpp"
#include "media_fixture.hpp"
#include "pc_pair.hpp"

namespace pontra::rtc::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kVideoSsrc = 0x1234abcd;
constexpr std::uint32_t kAudioSsrc = 0x0badcafe;

// Opus as a browser offers it: with transport-wide feedback, so audio is numbered beside video.
RtpCodec opus_with_twcc() {
  RtpCodec c = opus_codec();
  c.feedback = {{"transport-cc", ""}};
  return c;
}

// Two UDP sockets on 127.0.0.1 that pass datagrams between a viewer and a host, each side knowing only the socket
// that faces it. What goes from the host to the viewer may be dropped; only RTP is (DTLS, STUN and RTCP pass).
// Every datagram, both ways, may be held for a fixed one-way delay.
class LossyRelay {
 public:
  // Called for each RTP packet from the host, with its SSRC and sequence number; true drops it.
  using DropFn = std::function<bool(std::uint32_t ssrc, std::uint16_t seq)>;

  explicit LossyRelay(DropFn drop, std::chrono::milliseconds delay = {}) : drop_(std::move(drop)), delay_(delay) {
    for (int* fd : {&facing_viewer_, &facing_host_}) {
      *fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
    ::close(facing_viewer_);
    ::close(facing_host_);
  }

  // A candidate of the viewer as the host must see it, or nullopt for one the relay cannot carry (TCP).
  std::optional<std::string> viewer_candidate(const std::string& line) { return rewrite(line, facing_host_, viewer_); }
  std::optional<std::string> host_candidate(const std::string& line) { return rewrite(line, facing_viewer_, host_); }

  std::atomic<std::uint64_t> rtp_passed{0};

 private:
  static std::uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  std::optional<std::string> rewrite(const std::string& line, int via, std::optional<sockaddr_in>& real) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    if (f.size() < 8 || (f[2] != "udp" && f[2] != "UDP")) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::inet_pton(AF_INET, f[4].c_str(), &a.sin_addr) != 1) return std::nullopt;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(f[5])));
    {
      std::lock_guard lock(mu_);
      real = a;
    }
    f[4] = "127.0.0.1";
    f[5] = std::to_string(port_of(via));
    std::string out;
    for (const auto& w : f) out += (out.empty() ? "" : " ") + w;
    return out;
  }

  struct Held {
    std::chrono::steady_clock::time_point due;
    int via;
    sockaddr_in to;
    std::vector<std::uint8_t> data;
  };

  // Sends what is due and returns the poll timeout until the next one.
  int release_due() {
    const auto now = std::chrono::steady_clock::now();
    while (!held_.empty() && held_.front().due <= now) {
      const Held& h = held_.front();
      ::sendto(h.via, h.data.data(), h.data.size(), 0, reinterpret_cast<const sockaddr*>(&h.to), sizeof h.to);
      held_.pop_front();
    }
    if (held_.empty()) return 20;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(held_.front().due - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 20));
  }

  void run() {
    pollfd fds[2] = {{facing_viewer_, POLLIN, 0}, {facing_host_, POLLIN, 0}};
    std::uint8_t buf[2048];
    std::set<std::pair<std::uint32_t, std::uint16_t>> seen;
    while (!stop_) {
      if (::poll(fds, 2, release_due()) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        const bool from_host = i == 1;
        std::optional<sockaddr_in> to;
        {
          std::lock_guard lock(mu_);
          to = from_host ? viewer_ : host_;
        }
        if (!to) continue;
        // RFC 7983: 128..191 is RTP or RTCP; RTCP packet types 192..223 sit where RTP has marker and type.
        const bool rtp = n >= 12 && buf[0] >= 128 && buf[0] <= 191 && (buf[1] < 192 || buf[1] > 223);
        if (from_host && rtp) {
          const std::uint32_t ssrc = rd32(buf + 8);
          const std::uint16_t seq = rd16(buf + 2);
          // Only first transmissions are lost; a retransmission carries the same SSRC and sequence number.
          if (seen.insert({ssrc, seq}).second && drop_(ssrc, seq)) continue;
          ++rtp_passed;
        }
        const int via = from_host ? facing_viewer_ : facing_host_;
        if (delay_.count() > 0) {
          held_.push_back({std::chrono::steady_clock::now() + delay_, via, *to, {buf, buf + n}});
          continue;
        }
        ::sendto(via, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&*to), sizeof *to);
      }
    }
  }

  DropFn drop_;
  std::chrono::milliseconds delay_;
  std::deque<Held> held_;  // relay thread only, in due order
  int facing_viewer_ = -1, facing_host_ = -1;
  std::mutex mu_;
  std::optional<sockaddr_in> viewer_, host_;  // real addresses, from the candidates
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct MediaPair {
  Strand strand;
  Journal journal;
  std::unique_ptr<PeerConnection> viewer, host;
  std::shared_ptr<LocalMediaTrack> video, audio;
  std::shared_ptr<RemoteMediaTrack> video_in, audio_in;
  // Guarded by the journal.
  std::vector<ReceivedRtp> got_video, got_audio;
  std::vector<PacketResult> results;
  std::vector<RtcpBatch> host_rtcp;
  int connected = 0;

  // What the host sent, in order.
  std::vector<Bytes> access_units, audio_payloads;
  std::size_t video_packets = 0;
  H264RtpPacketizer packetizer{{1100, 108, kVideoSsrc, 65000, 12345}};  // the sequence numbers wrap
  std::uint16_t audio_seq = 300;

  MediaPair() {
    strand.on([this] {
      PeerConnectionConfig vc = loopback_config();
      vc.video_codecs = viewer_video_codecs();
      vc.audio_codecs = {opus_with_twcc()};
      viewer = PeerConnection::create(strand.executor(), vc).value();
      PeerConnectionConfig hc = loopback_config();
      hc.video_codecs = {viewer_video_codecs()[3]};
      hc.audio_codecs = {opus_with_twcc()};
      hc.rtp.on_feedback = [this](TimePoint, std::span<const PacketResult> r) {
        journal.note([&] { results.insert(results.end(), r.begin(), r.end()); });
      };
      host = PeerConnection::create(strand.executor(), hc).value();
      ASSERT_TRUE(viewer->add_transceiver(SectionKind::video, Direction::recvonly));
      ASSERT_TRUE(viewer->add_transceiver(SectionKind::audio, Direction::recvonly));
      video = host->add_track({SectionKind::video, "krv", "screen", kVideoSsrc}).value();
      audio = host->add_track({SectionKind::audio, "krv", "sound", kAudioSsrc}).value();
      video->on_rtcp([this](RtcpBatch b) { journal.note([&] { host_rtcp.push_back(std::move(b)); }); });
      for (PeerConnection* pc : {viewer.get(), host.get()})
        pc->on_state([this](PeerConnectionState s) {
          if (s == PeerConnectionState::connected) journal.note([&] { ++connected; });
        });
      viewer->on_track([this](std::shared_ptr<RemoteMediaTrack> t) {
        auto& into = t->kind() == SectionKind::video ? got_video : got_audio;
        t->on_rtp([this, &into](ReceivedRtp p) { journal.note([&] { into.push_back(std::move(p)); }); });
        journal.note([&] { (t->kind() == SectionKind::video ? video_in : audio_in) = t; });
      });
    });
  }

  ~MediaPair() {
    strand.on([this] {
      viewer.reset();
      host.reset();
    });
  }

  // Directly, or through the relay when there is one. Media flows once both sides have their keys.
  void connect(LossyRelay* relay = nullptr) {
    strand.on([this, relay] {
      if (relay == nullptr) return negotiate(*viewer, *host);
      viewer->on_local_candidate([this, relay](IceCandidateInit c) {
        if (auto line = relay->viewer_candidate(c.candidate)) (void)host->add_remote_candidate({*line, c.sdp_mid, 0});
      });
      host->on_local_candidate([this, relay](IceCandidateInit c) {
        if (auto line = relay->host_candidate(c.candidate)) (void)viewer->add_remote_candidate({*line, c.sdp_mid, 0});
      });
      viewer->on_gathering_done([this] { (void)host->add_remote_candidate({}); });
      host->on_gathering_done([this] { (void)viewer->add_remote_candidate({}); });
      auto offer = viewer->create_offer().value();
      ASSERT_TRUE(viewer->set_local_description(offer));
      ASSERT_TRUE(host->set_remote_description(offer));
      auto answer = host->create_answer().value();
      ASSERT_TRUE(host->set_local_description(answer));
      ASSERT_TRUE(viewer->set_remote_description(answer));
    });
    ASSERT_TRUE(journal.wait_for([&] { return connected == 2 && video_in && audio_in; }));
  }

  // One access unit and two audio packets; then waits until the viewer has what was not dropped, so the burst
  // never outruns a socket buffer.
  void send_frame(std::size_t i, const std::function<std::uint64_t()>& dropped_so_far = {}) {
    access_units.push_back(h264_access_unit(i));
    auto packets = packetizer.packetize(access_units.back(), 3000).value();
    video_packets += packets.size();
    strand.on([&] {
      for (const auto& p : packets) ASSERT_TRUE(video->write_rtp(p));
      for (int k = 0; k < 2; ++k) {
        RtpPacket a;
        a.payload_type = 111;
        a.ssrc = kAudioSsrc;
        a.sequence = audio_seq++;
        a.timestamp = 960u * a.sequence;
        a.payload = opus_packet(audio_payloads.size());
        audio_payloads.push_back(a.payload);
        ASSERT_TRUE(audio->write_rtp(write_rtp(a)));
      }
    });
    const std::uint64_t sent = video_packets + audio_payloads.size();
    ASSERT_TRUE(journal.wait_for([&] {
      return got_video.size() + got_audio.size() + (dropped_so_far ? dropped_so_far() : 0) >= sent;
    })) << "frame "
        << i;
  }
};

// Received packets in sequence-number order, from the first sequence number sent on; duplicates removed.
std::vector<ReceivedRtp> in_sequence(std::vector<ReceivedRtp> v, std::uint16_t first) {
  std::map<std::int64_t, ReceivedRtp> by_seq;
  for (auto& p : v) by_seq.emplace(unwrap16(std::int64_t{first}, p.sequence), std::move(p));
  std::vector<ReceivedRtp> out;
  for (auto& [s, p] : by_seq) out.push_back(std::move(p));
  return out;
}

void expect_consecutive(const std::vector<ReceivedRtp>& v, std::uint16_t first) {
  for (std::size_t k = 0; k < v.size(); ++k)
    ASSERT_EQ(v[k].sequence, static_cast<std::uint16_t>(first + k)) << "packet " << k;
}

std::vector<Bytes> depacketize(const std::vector<ReceivedRtp>& v) {
  std::vector<Bytes> units;
  H264Depacketizer d;
  Bytes au;
  for (const auto& p : v) {
    EXPECT_TRUE(d.push(p.payload, au));
    if (p.marker) units.push_back(std::exchange(au, {}));
  }
  return units;
}

TEST(PeerMedia, CleanLinkCarriesVideoAndAudioInOrderAndWhole) {
  MediaPair t;
  t.connect();
  for (std::size_t i = 0; i < 40; ++i) t.send_frame(i);
  // The viewer's receiver report on the video reaches the host: the round trip is measured from it.
  ASSERT_TRUE(t.journal.wait_for([&] {
    for (const auto& b : t.host_rtcp)
      for (const auto& p : b.packets)
        if (const auto* rr = std::get_if<ReceiverReport>(&p))
          for (const auto& block : rr->reports)
            if (block.ssrc == kVideoSsrc && block.lsr != 0) return true;
    return false;
  }));

  t.strand.on([&] {
    EXPECT_EQ(t.video->stats().packets_sent, t.video_packets);
    EXPECT_EQ(t.video->stats().retransmitted, 0u);
    EXPECT_EQ(t.video_in->stats().packets_received, t.video_packets);
    EXPECT_EQ(t.video_in->ssrcs(), std::vector<std::uint32_t>{kVideoSsrc});
    ASSERT_TRUE(t.video->stats().remote);
    EXPECT_EQ(t.video->stats().remote->packets_lost, 0);
    std::optional<double> rtt;
    for (const auto& e : t.host->stats().entries)
      if (const auto* pair = std::get_if<CandidatePairStats>(&e)) rtt = pair->current_round_trip_time;
    ASSERT_TRUE(rtt);
    EXPECT_GE(*rtt, 0.0);
    EXPECT_LT(*rtt, 1.0);
  });

  std::lock_guard lock(t.journal.mu);
  ASSERT_EQ(t.got_video.size(), t.video_packets);
  expect_consecutive(t.got_video, 65000);  // arrival order is sending order
  for (const auto& p : t.got_video) {
    EXPECT_EQ(p.ssrc, kVideoSsrc);
    EXPECT_EQ(p.payload_type, 108);
  }
  EXPECT_EQ(depacketize(t.got_video), t.access_units);
  EXPECT_EQ(t.got_video.front().timestamp, 12345u);
  EXPECT_EQ(t.got_video.back().timestamp, 12345u + 3000u * 39);

  ASSERT_EQ(t.got_audio.size(), t.audio_payloads.size());
  expect_consecutive(t.got_audio, 300);
  for (std::size_t k = 0; k < t.got_audio.size(); ++k) EXPECT_EQ(t.got_audio[k].payload, t.audio_payloads[k]);
}

TEST(PeerMedia, NackRepairsVideoAndFeedbackAccountsForEveryPacket) {
  std::atomic<bool> lossy{true};
  std::atomic<std::uint64_t> dropped{0}, lost_video{0}, lost_audio{0};
  LossyRelay relay([&](std::uint32_t ssrc, std::uint16_t seq) {
    if (!lossy) return false;
    if (ssrc == kVideoSsrc && seq % 7 == 3)
      ++lost_video;
    else if (ssrc == kAudioSsrc && seq % 10 == 4)
      ++lost_audio;
    else
      return false;
    ++dropped;
    return true;
  });
  MediaPair t;
  t.connect(&relay);
  // The last frames pass untouched, so that later packets reveal every hole and feedback covers every number.
  for (std::size_t i = 0; i < 40; ++i) {
    lossy = i < 35;
    t.send_frame(i, [&] { return dropped.load(); });
  }
  // Every video hole is filled.
  ASSERT_TRUE(t.journal.wait_for([&] { return in_sequence(t.got_video, 65000).size() == t.video_packets; }));
  // Feedback has come for every packet the relay saw: one result per transport-wide number.
  std::map<std::uint16_t, PacketResult> by_tw;
  ASSERT_TRUE(t.journal.wait_for([&] {
    for (const auto& r : t.results) by_tw.emplace(r.tw_seq, r);
    return by_tw.size() == relay.rtp_passed + dropped;
  })) << by_tw.size()
      << " results for " << relay.rtp_passed << " passed and " << dropped << " dropped";

  t.strand.on([&] {
    EXPECT_GE(t.video->stats().retransmitted, lost_video.load());
    EXPECT_GT(t.video->stats().nack_received, 0u);
    EXPECT_GT(t.video_in->stats().nack_sent, 0u);
    EXPECT_EQ(t.audio_in->stats().packets_lost, static_cast<std::int64_t>(lost_audio.load()));
  });

  std::lock_guard lock(t.journal.mu);
  ASSERT_GT(lost_video, 10u);
  ASSERT_GT(lost_audio, 3u);

  const auto video = in_sequence(t.got_video, 65000);
  expect_consecutive(video, 65000);
  EXPECT_EQ(depacketize(video), t.access_units);

  // Opus negotiated no NACK: its holes stay.
  const auto audio = in_sequence(t.got_audio, 300);
  EXPECT_EQ(audio.size() + lost_audio.load(), t.audio_payloads.size());

  std::uint64_t received = 0, lost = 0;
  for (const auto& [tw, r] : by_tw) {
    (r.received ? received : lost) += 1;
    EXPECT_EQ(r.arrival.has_value(), r.received);
    EXPECT_TRUE(r.ssrc == kVideoSsrc || r.ssrc == kAudioSsrc);
  }
  EXPECT_EQ(received, relay.rtp_passed);
  EXPECT_EQ(lost, lost_video + lost_audio);
  EXPECT_EQ(lost, dropped.load());
}

// The viewer only receives, so no sender report of its own is ever answered: its extended reports are, and its
// selected pair shows the round trip that the relay's two delays make.
TEST(PeerMedia, ViewerReadsTheRoundTripOfADelayedLink) {
  LossyRelay relay([](std::uint32_t, std::uint16_t) { return false; }, 25ms);
  MediaPair t;
  t.connect(&relay);
  // One reading a second; the host and viewer threads add their own scheduling delay to each, which a busy machine
  // stretches, so the best of the first few is the path's.
  std::vector<double> readings;
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (std::size_t i = 0; readings.size() < 4 && std::chrono::steady_clock::now() < until; ++i) {
    t.send_frame(i);
    t.strand.on([&] {
      for (const auto& e : t.viewer->stats().entries)
        if (const auto* pair = std::get_if<CandidatePairStats>(&e); pair && pair->current_round_trip_time)
          if (readings.empty() || readings.back() != *pair->current_round_trip_time)
            readings.push_back(*pair->current_round_trip_time);
    });
  }
  ASSERT_FALSE(readings.empty()) << "no round trip on the viewer's pair";
  for (double r : readings) std::fprintf(stderr, "viewer round trip %.1f ms\n", r * 1000);
  EXPECT_NEAR(*std::min_element(readings.begin(), readings.end()), 0.050, 0.010);
}

}  // namespace
}  // namespace pontra::rtc::test
