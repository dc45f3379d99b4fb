#pragma once

// The peer connection every user of WebRTC in the program codes against: offer and answer, trickled candidates,
// connection states, data channels, media tracks, statistics and close. Underneath it stacks ICE, DTLS (with SRTP
// beside it when media is negotiated) and SCTP on one bundled transport.
//
// A peer connection lives on one strand of the runtime. Every call on it, its channels and its tracks is made on
// that strand, and every callback is posted to it (never run inside the call that caused it, never on a library's
// thread). Handles of channels and tracks stay valid after the connection is gone; their calls then fail.
//
// Media passes the RTP layer (rtp_session.hpp) between the tracks and SRTP: transport-wide numbering and feedback,
// NACK and its retransmissions, sender and receiver reports, and the interceptors the owner adds.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/rt/runtime_fwd.hpp"
#include "engine/rtc/dcep.hpp"
#include "engine/rtc/ice_candidate.hpp"
#include "engine/rtc/rtp_session.hpp"
#include "engine/rtc/sdp.hpp"
#include "engine/rtc/transport.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/result.hpp"

namespace pontra::rtc {

// The viewer's fixed codec table: H.264 payload types 102, 104, 106, 108 and 110 with their profile-level-ids
// and the feedback "goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"; and Opus on payload type 111.
std::vector<RtpCodec> viewer_video_codecs();
RtpCodec opus_codec(std::uint8_t payload_type = 111);
// The header extensions every RTP section offers: the media id and transport-wide sequence numbers.
std::vector<SdpExtmap> default_rtp_extensions();

// The RTP layer's settings beyond what negotiation decides.
struct RtpConfig {
  bool transport_cc = true;  // number what we send and resolve the peer's transport-wide feedback
  // Per-packet results of each transport-wide feedback, and the sending cap read after it; both run on the strand
  // while the feedback is processed.
  CongestionControl::FeedbackFn on_feedback;
  CongestionControl::CapFn target_cap;
  // Adds the owner's interceptors (feedback observer, pacer, key-frame request forwarder) to the chain when the
  // RTP layer is made, before any stream is bound.
  std::function<void(InterceptorChain&)> interceptors;
};

struct PeerConnectionConfig {
  std::vector<IceServer> ice_servers;
  bool relay_only = false;
  // Local addresses for host candidates; empty means every interface. Tests give "127.0.0.1".
  std::vector<std::string> local_addresses;
  std::uint16_t port = 0;  // fixed UDP port for host candidates; 0 lets the system choose
  std::string trust_anchors_pem;
  // The media engine: what RTP sections offer, and what an answer may accept.
  std::vector<RtpCodec> video_codecs;
  std::vector<RtpCodec> audio_codecs;
  std::vector<SdpExtmap> rtp_extensions = default_rtp_extensions();
  RtpConfig rtp;
  // What our data-channel section announces and accepts.
  std::size_t max_message_size = 262144;
  // Bytes of data-channel messages held while SCTP's own buffer is full, across all channels.
  std::size_t data_send_queue_limit = 4u << 20;
  const util::Clock* clock = nullptr;  // null: the system clock
  // The secure random source of the session id and the RTP CNAME; null: OpenSSL's. It fills the span and gives
  // true, or gives false when it could not, which fails create().
  std::function<bool(std::span<std::uint8_t>)> random_bytes;
};

// A W3C RTCIceCandidateInit.
struct IceCandidateInit {
  std::string candidate;  // "candidate:..."; empty marks the end of the peer's candidates
  std::string sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
};

struct Description {
  SdpType type = SdpType::offer;
  std::string sdp;
};

using PeerConnectionState = Transport::State;  // named by state_name(): "new", "connecting", ...

class PeerConnection;
struct PeerConnectionCore;

class DataChannel {
 public:
  enum class ReadyState { connecting, open, closing, closed };
  struct Message {
    Bytes data;
    bool binary = false;
  };

  const std::string& label() const { return options_.label; }
  const DataChannelOptions& options() const { return options_; }
  // The SCTP stream, once the transport has given one.
  std::optional<std::uint16_t> id() const { return stream_; }
  ReadyState ready_state() const { return state_; }

  // Errors: not open, larger than the peer accepts, send queue full, connection gone.
  Result<void> send_text(std::string_view text);
  Result<void> send_binary(Packet data);
  // Resets the stream once queued messages are out; both sides then report the close.
  void close();
  std::size_t buffered_amount() const;
  void set_buffered_amount_low_threshold(std::size_t bytes);

  void on_open(std::function<void()> fn) { on_open_ = std::move(fn); }
  void on_message(std::function<void(Message)> fn) { on_message_ = std::move(fn); }
  void on_close(std::function<void()> fn) { on_close_ = std::move(fn); }
  void on_buffered_amount_low(std::function<void()> fn) { on_low_ = std::move(fn); }

  explicit DataChannel(DataChannelOptions options) : options_(std::move(options)) {}

 private:
  friend struct PeerConnectionCore;
  friend class PeerConnection;
  Result<void> send(Packet data, bool binary);

  DataChannelOptions options_;
  std::optional<std::uint16_t> stream_;
  ReadyState state_ = ReadyState::connecting;
  std::size_t low_threshold_ = 0;
  std::weak_ptr<PeerConnectionCore> core_;
  std::function<void()> on_open_, on_close_, on_low_;
  std::function<void(Message)> on_message_;
};

// What a local track sends: one RTP stream of one kind.
struct LocalMediaTrackInit {
  SectionKind kind = SectionKind::video;
  std::string stream_id;  // "a=msid:" stream and track
  std::string track_id;
  std::uint32_t ssrc = 0;
};

class LocalMediaTrack {
 public:
  SectionKind kind() const { return init_.kind; }
  std::uint32_t ssrc() const { return init_.ssrc; }
  const std::string& mid() const { return mid_; }
  // The codecs the answer settled, in the answer's order; empty before negotiation.
  const std::vector<RtpCodec>& codecs() const { return codecs_; }
  // One plain RTP packet carrying the track's SSRC; it passes the interceptors (which add the negotiated header
  // extensions) and is protected and sent. Fails when it is malformed or carries another SSRC, before DTLS has
  // given keys, when the section was not negotiated, or when the connection is gone; the error says which.
  Result<void> write_rtp(Packet packet);
  // A compound RTCP packet of the application's own, through the interceptors like the stack's.
  bool write_rtcp(Packet packet);
  // The peer's RTCP that concerns this track (reports, NACK, PLI, FIR, feedback), as it came out of the chain.
  void on_rtcp(std::function<void(RtcpBatch)> fn) { on_rtcp_ = std::move(fn); }
  // Counters of the RTP layer; zero before the media is running.
  LocalTrack::Stats stats() const;

  explicit LocalMediaTrack(LocalMediaTrackInit init) : init_(std::move(init)) {}

 private:
  friend struct PeerConnectionCore;
  friend class PeerConnection;
  LocalMediaTrackInit init_;
  std::string mid_;
  std::vector<RtpCodec> codecs_;
  std::weak_ptr<PeerConnectionCore> core_;
  std::function<void(RtcpBatch)> on_rtcp_;
};

class RemoteMediaTrack {
 public:
  SectionKind kind() const { return kind_; }
  const std::string& mid() const { return mid_; }
  const std::vector<RtpCodec>& codecs() const { return codecs_; }
  // The SSRCs the description announced, and one the first packet bound when it announced none.
  const std::vector<std::uint32_t>& ssrcs() const { return ssrcs_; }
  // Each RTP packet as it arrives (no jitter buffer): a retransmission repairing a hole comes after the packets
  // that followed the hole.
  void on_rtp(std::function<void(ReceivedRtp)> fn) { on_rtp_ = std::move(fn); }
  // A compound RTCP packet to the sender, through the interceptors; false when it is malformed or cannot be sent.
  bool write_rtcp(Packet packet);
  // A picture loss indication for the track's stream; false before its SSRC is known.
  bool send_pli(std::uint32_t sender_ssrc = 0);
  RemoteTrack::Stats stats() const;

  RemoteMediaTrack(SectionKind kind, std::string mid) : kind_(kind), mid_(std::move(mid)) {}

 private:
  friend struct PeerConnectionCore;
  friend class PeerConnection;
  SectionKind kind_;
  std::string mid_;
  std::vector<RtpCodec> codecs_;
  std::vector<std::uint32_t> ssrcs_;
  std::weak_ptr<PeerConnectionCore> core_;
  std::function<void(ReceivedRtp)> on_rtp_;
};

// Statistics entries shaped like the W3C dictionaries the viewer reports.
struct TransportStats {
  std::string id;
  std::string selected_candidate_pair_id;  // empty while no pair is selected
  std::string dtls_state;                  // state_name() of the DTLS layer
  std::string dtls_cipher;
  std::string srtp_cipher;
  std::uint64_t data_bytes_sent = 0;
  std::uint64_t data_bytes_received = 0;
};
struct CandidatePairStats {
  std::string id;
  std::string local_candidate_id;
  std::string remote_candidate_id;
  bool nominated = false;
  std::string state;                              // "succeeded" for the selected pair
  std::optional<double> current_round_trip_time;  // seconds, from the RTCP reports; absent when not measured
};
struct CandidateStats {
  std::string id;
  bool local = true;
  CandidateInfo info;
};
using StatsEntry = std::variant<TransportStats, CandidatePairStats, CandidateStats>;
struct StatsReport {
  std::vector<StatsEntry> entries;
};

class PeerConnection {
 public:
  // Generates the DTLS certificate; nothing is sent before a description is set.
  static Result<std::unique_ptr<PeerConnection>> create(const rt::Executor& strand, PeerConnectionConfig config);
  // Closes if that has not happened.
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // A data channel that opens once the connection is up. Channels made before create_offer() give the offer its
  // data-channel section.
  Result<std::shared_ptr<DataChannel>> create_data_channel(DataChannelOptions options);
  // A receive-only (or inactive) RTP section of `kind`, as a viewer offers them.
  Result<void> add_transceiver(SectionKind kind, Direction direction);
  // A sending RTP section; its codecs come from the configuration's table of its kind.
  Result<std::shared_ptr<LocalMediaTrack>> add_track(LocalMediaTrackInit init);

  Result<Description> create_offer();
  Result<Description> create_answer();
  // Setting the local description starts gathering; candidates then arrive through on_local_candidate.
  Result<void> set_local_description(const Description& d);
  Result<void> set_remote_description(const Description& d);
  const std::optional<Description>& local_description() const;
  const std::optional<Description>& remote_description() const;
  // Needs the remote description; an empty candidate line ends the peer's candidates.
  Result<void> add_remote_candidate(const IceCandidateInit& candidate);

  PeerConnectionState state() const;
  // The peer's max-message-size once its description is set (64 KiB when it gives none), else our own.
  std::size_t max_message_size() const;
  StatsReport stats() const;
  // Stops or resumes taking data-channel messages from SCTP, for a receiver that cannot keep up: while paused
  // the peer's window closes and it holds its messages back. Takes effect between two messages; messages already
  // taken are still delivered.
  void pause_data_receive(bool paused);
  // Ends channels, SCTP, DTLS and ICE; state "closed".
  void close();

  void on_local_candidate(std::function<void(IceCandidateInit)> fn);
  void on_gathering_done(std::function<void()> fn);
  void on_state(std::function<void(PeerConnectionState)> fn);
  // A channel the peer opened.
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> fn);
  // An RTP section over which the peer sends.
  void on_track(std::function<void(std::shared_ptr<RemoteMediaTrack>)> fn);

 private:
  explicit PeerConnection(std::shared_ptr<PeerConnectionCore> core) : core_(std::move(core)) {}
  std::shared_ptr<PeerConnectionCore> core_;
};

}  // namespace pontra::rtc
