#pragma once

// A scripted viewer for host-session tests: its own identity key and our own peer connection with the viewer's
// codec table and Opus, the four data channels made before the offer ("ptr" unordered without retransmissions),
// the signed offer payload and trickled candidates both ways. It runs on a strand of its own; every method may be
// called from the test thread.
//
// Signalling payloads are plain JSON: `offer()` gives the payload to hand the host, `deliver()` takes what the host
// sent, and `take_signals()` the viewer's candidates since the last call. `wire()` connects it straight to a
// session's inbox and signalling output instead.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/identity.hpp"
#include "engine/channels/channels.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/channel.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rtc/h264_rtp.hpp"
#include "engine/rtc/peer_connection.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"

namespace pontra::test {

class TestViewer {
 public:
  struct Options {
    std::vector<rtc::IceServer> ice_servers;
    bool relay_only = false;
    std::vector<std::string> local_addresses{"127.0.0.1"};
    std::string trust_anchors_pem;
    bool opus = true;
    json::Value video;  // the offer's "video" member; null leaves it out
  };

  explicit TestViewer(Options options);
  TestViewer() : TestViewer(Options{}) {}
  ~TestViewer();
  TestViewer(const TestViewer&) = delete;
  TestViewer& operator=(const TestViewer&) = delete;

  const crypto::IdentityKey& key() const { return key_; }
  std::string public_key() const { return key_.public_key_text(); }

  // {"sdp": {"type": "offer", "sdp"}, "dtls_sig", "video"} for session `session`; the statement is signed by
  // `signer` (this viewer's key when none). `statement` replaces the statement when given (null: none at all).
  Result<json::Value> offer(const std::string& session, const crypto::IdentityKey* signer = nullptr,
                            std::optional<json::Value> statement = std::nullopt);
  // The host's answer or candidate payload.
  Result<void> deliver(const json::Value& payload);
  // The viewer's candidate payloads since the last call, in gathering order.
  std::vector<json::Value> take_signals();

  // Until the connection reaches `state` (true) or `limit` passes.
  bool wait_state(rtc::PeerConnectionState state, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Until every data channel is open.
  bool wait_channels_open(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::vector<rtc::PeerConnectionState> states();
  rtc::StatsReport stats();
  // The host's answer as it arrived, once it did.
  std::optional<json::Value> answer();
  // Every payload of the host delivered so far, in order.
  std::vector<json::Value> received();
  // The texts the host sent on "control", in order, once at least `count` arrived or `limit` passed.
  std::vector<std::string> control_texts(std::size_t count = 0,
                                         std::chrono::milliseconds limit = std::chrono::seconds(0));
  // The texts on "control" from index `from` until a "bye" arrived or `limit` passed, without the periodic "stats".
  std::vector<std::string> texts_until_bye(std::size_t from, std::chrono::milliseconds limit);
  // Sends `text` on the viewer's channel `label` ("control", "ptr", ...); false when it is not open or refused.
  bool send_text(const std::string& label, const std::string& text);
  // The host's video as it arrived: its H.264 access units (Annex B) in order, and the RTP packet count.
  std::vector<std::vector<std::uint8_t>> video_units();
  std::size_t video_packets();
  // The payloads of the host's audio packets as they arrived, and the payload type of the last one.
  std::vector<std::vector<std::uint8_t>> audio_payloads();
  std::optional<std::uint8_t> audio_payload_type();
  // A picture-loss indication to the host's video; false before its track arrived.
  bool send_pli();
  // Until the host closed "control" (true) or `limit` passes.
  bool wait_control_closed(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Straight to a session: the host's signalling output is read on a thread of the viewer's and delivered; the
  // viewer's candidates go into `inbox` as they are found. Call after `offer()` has been sent.
  void wire(rt::Receiver<signal::SignalOut>& host_signal, rt::Sender<session::SessionCmd> inbox);

 private:
  template <class F>
  auto on(F f) -> decltype(f());
  void note(const std::function<void()>& f);

  Options options_;
  crypto::IdentityKey key_;
  rt::Runtime runtime_;
  rt::Executor strand_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::vector<std::shared_ptr<rtc::DataChannel>> channels_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t notes_ = 0;  // how many changes `note` made, under `mu_`
  std::vector<json::Value> signals_;
  std::vector<rtc::PeerConnectionState> states_;
  std::optional<json::Value> answer_;
  std::vector<json::Value> received_;
  std::vector<std::string> control_texts_;
  bool control_closed_ = false;
  std::optional<rt::Sender<session::SessionCmd>> wired_inbox_;
  // The host's video track and its depacketizer, on the strand; the units under `mu_`.
  std::shared_ptr<rtc::RemoteMediaTrack> video_track_;
  rtc::H264Depacketizer depacketizer_;
  std::vector<std::uint8_t> partial_unit_;
  std::vector<std::vector<std::uint8_t>> video_units_;
  std::size_t video_packets_ = 0;
  std::shared_ptr<rtc::RemoteMediaTrack> audio_track_;
  std::vector<std::vector<std::uint8_t>> audio_payloads_;
  std::optional<std::uint8_t> audio_pt_;

  std::atomic<bool> stop_{false};
  std::thread pump_;
};

}  // namespace pontra::test
