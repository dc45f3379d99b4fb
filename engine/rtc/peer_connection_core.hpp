#pragma once

// The state behind a PeerConnection, shared by its two source files: the layers, channels and media
// (peer_connection.cpp) and the offer/answer rules with the statistics (peer_connection_negotiation.cpp). Every
// member is touched on the connection's strand only. Private to engine/rtc.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rtc/dtls_srtp_transport.hpp"
#include "engine/rtc/ice_transport.hpp"
#include "engine/rtc/peer_connection.hpp"
#include "engine/rtc/sctp_transport.hpp"

namespace pontra::rtc {

inline constexpr std::uint16_t kSctpPort = 5000;
// RFC 8841 section 6: a peer that gives no max-message-size accepts 64 KiB.
inline constexpr std::size_t kDefaultRemoteMaxMessage = 65536;

// The timer of DTLS retransmissions and the RTP layer's work (an Asio timer, kept out of this header).
struct DtlsTimer;

struct PeerConnectionCore : std::enable_shared_from_this<PeerConnectionCore> {
  using State = Transport::State;

  // One RTP section: what we asked for and, once negotiated, what was settled.
  struct Section {
    SectionKind kind = SectionKind::video;
    Direction wanted = Direction::recvonly;
    std::shared_ptr<LocalMediaTrack> track;
    std::string mid;
    bool assigned = false;  // matched to a section of the remote offer
    bool rejected = false;
    std::vector<RtpCodec> codecs;
    std::vector<SdpExtmap> extensions;
    std::shared_ptr<RemoteMediaTrack> remote;
    // The section's streams in the RTP layer, once it runs.
    LocalTrack* rtp_local = nullptr;
    RemoteTrack* rtp_remote = nullptr;
  };

  rt::Executor strand;
  PeerConnectionConfig config;
  const util::Clock* clock;
  std::shared_ptr<const Certificate> cert;
  std::uint64_t session_id;
  std::uint64_t version = 0;
  std::string cname;  // of our RTP streams

  std::vector<Section> sections;
  bool data_wanted = false;
  std::string data_mid;
  bool data_negotiated = false;
  std::uint16_t remote_sctp_port = kSctpPort;
  std::optional<std::size_t> remote_max_message;
  std::optional<bool> offerer;
  std::optional<Description> local, remote;
  std::optional<SessionDescription> local_sdp, remote_sdp;
  std::string transport_mid;

  // Declared bottom-up, so destruction takes SCTP first and ICE last.
  std::unique_ptr<IceTransport> ice;
  std::unique_ptr<DtlsTransport> dtls;
  DtlsSrtpTransport* srtp = nullptr;
  std::unique_ptr<SctpTransport> sctp;
  std::unique_ptr<DtlsTimer, void (*)(DtlsTimer*)> timer{nullptr, nullptr};
  std::optional<util::Clock::time_point> armed;
  // Made beside SRTP when media was negotiated; it goes before the transports it sends over.
  std::unique_ptr<RtpSession> rtp;

  std::vector<std::shared_ptr<DataChannel>> pending_channels;
  std::map<std::uint16_t, std::shared_ptr<DataChannel>> channels;
  std::vector<CandidateInfo> local_candidates, remote_candidates;
  State state = State::fresh;
  bool closed = false;
  bool sctp_gone = false;
  bool data_receive_paused = false;

  std::function<void(IceCandidateInit)> on_candidate;
  std::function<void()> on_gathered;
  std::function<void(State)> on_state;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel;
  std::function<void(std::shared_ptr<RemoteMediaTrack>)> on_track;

  PeerConnectionCore(const rt::Executor& ex, PeerConnectionConfig cfg, std::uint64_t session_id, std::string cname);

  // Every callback goes through here: run later on the strand, and only while the connection exists.
  template <class F>
  void post(F fn) {
    inbound = nullptr;  // messages that come after this callback run after it
    std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
    rt::post_to(strand, [weak, fn = std::move(fn)]() mutable {
      if (weak.lock()) fn();
    });
  }

  // The layers, channels and media (peer_connection.cpp).

  // After anything that may have moved a layer: report the state and rearm the timer.
  void settle();
  void update_state();
  void arm_timer();
  Result<void> ensure_ice(IceRole role);
  void ice_ready();
  void ice_event(const IceEvent& ev);
  // Sizes the SCTP packets to what the selected pair's path is known to carry.
  void fit_sctp_packets(const SelectedPair& pair);
  // Both descriptions are known: DTLS on ICE, SRTP beside it when media was negotiated, SCTP on DTLS for data.
  Result<void> start_secure_transports();
  void open_on_sctp(const std::shared_ptr<DataChannel>& ch);
  void sctp_event(SctpEvent& ev);
  // Data-channel messages read in one go reach their channels in one job on the strand, not one job each; any
  // other callback posted in between starts a new batch, so the order of all callbacks stays as it happened.
  struct InboundMessage {
    std::shared_ptr<DataChannel> channel;
    Bytes data;
    bool binary;
  };
  std::shared_ptr<std::vector<InboundMessage>> inbound;
  void deliver_message(std::shared_ptr<DataChannel> ch, Bytes data, bool binary);
  // The association ended: every channel is closed, and says so.
  void drop_channels();
  // The RTP layer over SRTP, one stream per negotiated section and direction.
  void start_rtp();
  // All media in and out passes these: plain packets from SRTP into the RTP layer, and the tracks' writes.
  void rtp_in(Packet p);
  void rtcp_in(Packet p);
  Result<void> rtp_out(const Section* s, Packet p);
  bool rtcp_out(Packet p);
  Section* section_of(const LocalMediaTrack* t);
  Section* section_of(const RemoteMediaTrack* t);
  void close();

  // Descriptions and statistics (peer_connection_negotiation.cpp).

  MediaSection transport_attributes(MediaSection m, std::string_view setup) const;
  MediaSection rtp_section(const Section& s, Direction direction, std::string_view setup) const;
  MediaSection data_section(std::string_view setup) const;
  const std::vector<RtpCodec>& table(SectionKind k) const;
  Result<Description> create_offer();
  Result<Description> create_answer();
  Result<void> check_remote(const SessionDescription& sdp) const;
  void take_remote_candidates(const SessionDescription& sdp);
  Result<void> set_remote(const Description& d);
  void take_data_section(const MediaSection& m);
  // The offer decides the sections and their order; our tracks and transceivers take the first section of their kind.
  void accept_offer(const SessionDescription& sdp);
  Result<void> accept_answer(const SessionDescription& sdp);
  void make_remote(Section& s, const MediaSection& rm);
  void announce_tracks();
  Result<void> set_local(const Description& d);
  Result<void> add_candidate(const IceCandidateInit& c);
  StatsReport stats() const;
};

}  // namespace pontra::rtc
