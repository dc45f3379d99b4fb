#pragma once

// The viewer's native peer connection driven through a real bridge: the real WebSocket client is the page and an
// in-process peer connection on 127.0.0.1 plays the host, answering the page's offer and sending media.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "engine/media/bridge_peer.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"
#include "engine/rtc/h264_rtp.hpp"
#include "engine/rtc/rtp_packet.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/json.hpp"
#include "h264_stream.hpp"
#include "opus_tone.hpp"
#include "pacat_stub.hpp"
#include "pc_pair.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/signal_server.hpp"
#include "support/sound_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/turn_server.hpp"

namespace pontra::media {

using namespace std::chrono_literals;
using pontra::test::WsTestClient;

constexpr auto kPeerLimit = std::chrono::milliseconds(20'000);

inline json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

constexpr std::uint32_t kHostSsrc = 0x5151;
constexpr std::uint32_t kHostAudioSsrc = 0x5252;
constexpr std::size_t kWidth = 320, kHeight = 240;

// What the host's callbacks saw; guarded by the journal's mutex.
struct HostSeen {
  std::vector<rtc::IceCandidateInit> candidates;
  bool gathered = false;
  rtc::PeerConnectionState state = rtc::PeerConnectionState::fresh;
  std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels;
  std::map<std::string, std::vector<rtc::DataChannel::Message>> messages;
  int plis = 0;
  std::vector<rtc::ReceivedRtp> viewer_audio;  // the RTP of the viewer's audio track
};

// What the page has received, in arrival order.
struct PageSeen {
  std::vector<json::Value> events;
  std::vector<std::string> order;  // "ev:<name>" or "frame"
  std::vector<std::string> frames;
  std::map<std::string, json::Value> replies;  // by the reply's "re" as written
  std::size_t ice_forwarded = 0;
};

class BridgeRoad : public ::testing::Test {
 protected:
  ~BridgeRoad() override {
    if (page) (void)page->close(2s);
    host_strand.on([this] {
      video.reset();
      audio.reset();
      remote_audio.reset();
      host.reset();
    });
    runtime.stop(5s);
  }

  // The page's connection to a new bridge and its "offer" (with `config` as the request's "config" when given);
  // the viewer's offer.
  std::string page_offer(std::string_view channels, capture::LibrarySource decoder, std::string_view config = {}) {
    BridgePeerDeps deps;
    deps.local_addresses = {"127.0.0.1"};
    deps.decoder_library = std::move(decoder);
    deps.microphone = microphone;
    RtcBridgeDeps bridge;
    bridge.build_pc = bridge_peer_builder(std::move(deps));
    auto url = rtc_bridge_start(runtime, std::move(bridge));
    EXPECT_TRUE(url) << url.error().message;
    if (!url) return {};
    auto c = WsTestClient::connect(*url);
    EXPECT_TRUE(c) << c.error().message;
    if (!c) return {};
    page = std::move(*c);

    request(fmt::format(R"({{"op":"offer","id":"offer","channels":{}{}}})", channels,
                        config.empty() ? std::string() : fmt::format(R"(,"config":{})", config)));
    const json::Value offered = reply("\"offer\"");
    const json::Value* ok = offered.find("ok");
    EXPECT_TRUE(ok && ok->find("sdp")) << json::write(offered);
    if (!ok || !ok->find("sdp")) return {};
    return *ok->find("sdp")->if_string();
  }

  // The page's offer, the host's answer and the candidates both ways, until both sides are connected. With
  // `with_audio` the host also sends an Opus track.
  void connect(std::string_view channels, capture::LibrarySource decoder, std::string_view config = {},
               bool with_audio = false) {
    const std::string offer = page_offer(channels, std::move(decoder), config);
    ASSERT_FALSE(offer.empty());
    json::Value set_local = parse(R"({"op":"set_local","id":"local","desc":{"type":"offer"}})");
    set_local.find("desc")->add("sdp", offer);
    request(json::write(set_local));
    EXPECT_EQ(json::write(reply("\"local\"")), R"({"ok":null,"re":"local"})");

    std::string answer;
    host_strand.on([&] {
      auto config = rtc::test::loopback_config();
      config.video_codecs = rtc::viewer_video_codecs();
      config.audio_codecs = {rtc::opus_codec()};
      config.data_send_queue_limit = 64u << 20;
      host = std::move(rtc::PeerConnection::create(host_strand.executor(), std::move(config)).value());
      video = host->add_track({rtc::SectionKind::video, "krv", "screen", kHostSsrc}).value();
      if (with_audio) audio = host->add_track({rtc::SectionKind::audio, "krv", "sound", kHostAudioSsrc}).value();
      video->on_rtcp([this](rtc::RtcpBatch b) {
        for (const auto& p : b.packets)
          if (std::holds_alternative<rtc::Pli>(p)) journal.note([&] { ++seen.plis; });
      });
      host->on_local_candidate(
          [this](rtc::IceCandidateInit c) { journal.note([&] { seen.candidates.push_back(c); }); });
      host->on_gathering_done([this] { journal.note([&] { seen.gathered = true; }); });
      host->on_state([this](rtc::PeerConnectionState st) { journal.note([&] { seen.state = st; }); });
      host->on_track([this](std::shared_ptr<rtc::RemoteMediaTrack> t) {
        if (t->kind() != rtc::SectionKind::audio) return;
        t->on_rtp([this](rtc::ReceivedRtp p) { journal.note([&] { seen.viewer_audio.push_back(std::move(p)); }); });
        journal.note([&] { remote_audio = t; });
      });
      host->on_data_channel([this](std::shared_ptr<rtc::DataChannel> ch) {
        ch->on_message([this, label = ch->label()](rtc::DataChannel::Message m) {
          journal.note([&] { seen.messages[label].push_back(std::move(m)); });
        });
        journal.note([&] { seen.channels[ch->label()] = ch; });
      });
      ASSERT_TRUE(host->set_remote_description({rtc::SdpType::offer, offer}));
      auto a = host->create_answer();
      ASSERT_TRUE(a) << a.error().message;
      ASSERT_TRUE(host->set_local_description(*a));
      answer = a->sdp;
    });
    ASSERT_FALSE(answer.empty());
    json::Value set_remote = parse(R"({"op":"set_remote","id":"remote","desc":{"type":"answer"}})");
    set_remote.find("desc")->add("sdp", answer);
    request(json::write(set_remote));
    EXPECT_EQ(json::write(reply("\"remote\"")), R"({"ok":null,"re":"remote"})");

    ASSERT_TRUE(journal.wait_for([&] { return seen.gathered; }));
    std::vector<rtc::IceCandidateInit> mine;
    {
      std::lock_guard lock(journal.mu);
      mine = seen.candidates;
    }
    ASSERT_FALSE(mine.empty());
    for (std::size_t i = 0; i < mine.size(); ++i) {
      json::Value r = parse(R"({"op":"add_ice"})");
      r.add("id", static_cast<std::int64_t>(i));
      json::Value cand = json::Value::object();
      cand.add("candidate", mine[i].candidate);
      cand.add("sdpMid", mine[i].sdp_mid);
      cand.add("sdpMLineIndex", 0);
      r.add("candidate", std::move(cand));
      request(json::write(r));
      EXPECT_EQ(json::write(reply(std::to_string(i))), fmt::format(R"({{"ok":null,"re":{}}})", i));
    }
    pump([&] { return has_event(R"({"ev":"state","state":"connected"})"); });
    ASSERT_TRUE(journal.wait_for([&] { return seen.state == rtc::PeerConnectionState::connected; }));
  }

  void request(std::string_view text) { ASSERT_TRUE(page->send(text)); }

  // The objects of a "stats" reply asked for now.
  std::vector<json::Value> stats_now() {
    const std::string id = fmt::format("stats{}", ++stats_asked);
    request(fmt::format(R"({{"op":"stats","id":"{}"}})", id));
    const json::Value r = reply("\"" + id + "\"");
    const json::Value* ok = r.find("ok");
    EXPECT_TRUE(ok && ok->is_array()) << json::write(r);
    return ok && ok->is_array() ? *ok->if_array() : std::vector<json::Value>{};
  }

  // The reply whose "re" is written as `re`, pumping until it has come.
  json::Value reply(const std::string& re) {
    pump([&] { return page_seen.replies.count(re) > 0; });
    auto it = page_seen.replies.find(re);
    return it == page_seen.replies.end() ? json::Value() : it->second;
  }

  bool has_event(std::string_view written) const {
    for (const auto& e : page_seen.events)
      if (json::write(e) == written) return true;
    return false;
  }

  // Reads the page's frames until `done` holds; the viewer's candidates go on to the host as they come.
  void pump(const std::function<bool()>& done) {
    while (!done()) {
      auto f = page->receive_frame(kPeerLimit);
      if (!f) {
        std::string seen_events;
        for (const auto& e : page_seen.events) seen_events += json::write(e) + "\n";
        FAIL() << f.error().message << "; events so far:\n" << seen_events;
      }
      if (!f->text) {
        page_seen.order.push_back("frame");
        page_seen.frames.push_back(std::move(f->data));
        continue;
      }
      json::Value v = parse(f->data);
      if (const json::Value* re = v.find("re")) {
        page_seen.replies[json::write(*re)] = v;
        continue;
      }
      const json::Value* ev = v.find("ev");
      ASSERT_TRUE(ev && ev->is_string()) << f->data;
      page_seen.order.push_back("ev:" + *ev->if_string());
      if (*ev->if_string() == "ice") {
        const json::Value* c = v.find("candidate");
        ASSERT_TRUE(c);
        EXPECT_EQ(json::write(*c->find("sdpMid")), R"("0")");
        EXPECT_EQ(json::write(*c->find("sdpMLineIndex")), "0");
        rtc::IceCandidateInit init{*c->find("candidate")->if_string(), "0", 0};
        host_strand.on([&] { (void)host->add_remote_candidate(init); });
      }
      page_seen.events.push_back(std::move(v));
    }
  }

  // Sends one access unit to the viewer; packets whose position is in `drop` are left out.
  void send_unit(const std::vector<std::uint8_t>& au, std::vector<std::size_t> drop = {}) {
    if (!packetizer) {
      const std::uint8_t pt = host_strand.on([&] { return video->codecs().at(0).payload_type; });
      packetizer.emplace(rtc::H264RtpPacketizer::Config{1100, pt, kHostSsrc, 1000, 0});
    }
    auto packets = packetizer->packetize(au, 3000);
    ASSERT_TRUE(packets);
    host_strand.on([&] {
      for (std::size_t i = 0; i < packets->size(); ++i)
        if (std::find(drop.begin(), drop.end(), i) == drop.end()) {
          EXPECT_TRUE(video->write_rtp((*packets)[i]));
        }
    });
  }
  // `count` packets of the tone on the host's audio track, 20 ms apart when `paced` (as a live source sends them),
  // else at once.
  void send_tone(test::OpusTone& tone, int count, bool paced) {
    auto at = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      rtc::RtpPacket p;
      p.payload_type = 111;
      p.ssrc = kHostAudioSsrc;
      p.sequence = audio_seq;
      p.timestamp = 960u * audio_seq;
      p.marker = audio_seq == 0;
      ++audio_seq;
      p.payload = tone.next();
      host_strand.on([&] { EXPECT_TRUE(audio->write_rtp(rtc::write_rtp(p))); });
      if (!paced) continue;
      at += 20ms;
      std::this_thread::sleep_until(at);
    }
  }

  void expect_picture(const std::string& frame, const capture::I420Frame& source) {
    ASSERT_EQ(frame.size(), video_frame_size(kWidth, kHeight));
    EXPECT_EQ(frame[0], 0);
    std::uint32_t w = 0, h = 0;
    std::memcpy(&w, frame.data() + 1, 4);
    std::memcpy(&h, frame.data() + 5, 4);
    EXPECT_EQ(w, kWidth);
    EXPECT_EQ(h, kHeight);
    double err = 0;
    for (std::size_t i = 0; i < kWidth * kHeight; ++i)
      err += std::abs(int(static_cast<std::uint8_t>(frame[kVideoFrameHeader + i])) - int(source.data[i]));
    EXPECT_LT(err / (kWidth * kHeight), 4.0);
  }

  int plis() {
    std::lock_guard lock(journal.mu);
    return seen.plis;
  }
  std::vector<rtc::DataChannel::Message> host_messages(const std::string& label) {
    std::lock_guard lock(journal.mu);
    return seen.messages[label];
  }

  rt::Runtime runtime{rt::Runtime::Options{.workers = 2}};
  rtc::test::Strand host_strand;
  std::unique_ptr<rtc::PeerConnection> host;
  std::shared_ptr<rtc::LocalMediaTrack> video, audio;
  std::shared_ptr<rtc::RemoteMediaTrack> remote_audio;  // the viewer's track as the host receives it
  // The viewer's microphone for "voice"; none unless a test gives one.
  AudioSourceStart microphone;
  std::optional<rtc::H264RtpPacketizer> packetizer;
  std::uint16_t audio_seq = 0;
  rtc::test::Journal journal;
  HostSeen seen;
  std::unique_ptr<WsTestClient> page;
  PageSeen page_seen;
  int stats_asked = 0;
};

}  // namespace pontra::media
