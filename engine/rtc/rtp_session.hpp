#pragma once

// The RTP layer of a peer connection, between its media tracks and the SRTP transport. Local tracks take RTP
// packets the application built and read the RTCP that concerns them; remote tracks hand out the RTP packets that
// arrive (no jitter buffer) and write RTCP. Everything passes the interceptor chain: the stack's own
// interceptors (transport-wide numbering and congestion control, NACK, reports, receiver feedback) sit at their
// positions, and the session may add its own before media flows.
//
// Single-threaded: every call happens on the owner's strand. Time comes from the clock; the owner calls `tick`
// when `next_deadline` has come.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/rtc/rtcp_reports.hpp"
#include "engine/rtc/rtp_interceptor.hpp"
#include "engine/rtc/rtp_nack.hpp"
#include "engine/rtc/twcc_receiver.hpp"
#include "engine/rtc/twcc_sender.hpp"

namespace pontra::rtc {

struct RtpSessionConfig {
  // Protect and send one plain packet; false when it could not be sent.
  std::function<bool(Packet)> send_rtp;
  std::function<bool(Packet)> send_rtcp;
  const util::Clock* clock = nullptr;  // the process clock when null
  std::uint32_t rtcp_ssrc = 0;         // sender SSRC of receiver-side RTCP; random when 0
  std::string cname;                   // random when empty

  // The stack's default interceptors.
  bool nack = true;
  bool reports = true;
  bool transport_cc = true;           // numbering and congestion control of what we send
  bool transport_cc_feedback = true;  // feedback on what we receive
  std::chrono::milliseconds report_interval{1000};
  std::chrono::milliseconds feedback_interval{100};
  std::chrono::milliseconds send_history{2000};
  CongestionControl::FeedbackFn on_feedback;  // per-packet results of each transport-wide feedback
  CongestionControl::CapFn target_cap;

  std::size_t receive_queue = 4096;  // RTP packets waiting on a remote track
  std::size_t rtcp_queue = 256;      // RTCP batches waiting on a local track
};

struct LocalTrackConfig {
  MediaKind kind = MediaKind::video;
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
  std::uint32_t clock_rate = 90000;
  ExtmapTable extmap;
  bool nack = false;
  bool transport_cc = false;
};

struct RemoteTrackConfig {
  MediaKind kind = MediaKind::video;
  std::optional<std::uint32_t> ssrc;  // from the SDP; otherwise the first packet of a listed type binds it
  std::vector<std::uint8_t> payload_types;
  std::uint32_t clock_rate = 90000;
  ExtmapTable extmap;
  bool nack = false;
  bool transport_cc = false;
};

struct ReceivedRtp {
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  bool marker = false;
  std::uint8_t payload_type = 0;
  Bytes payload;
  TimePoint at{};
};

class RtpSession;

class LocalTrack {
 public:
  struct Stats {
    std::uint32_t ssrc = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t bytes_sent = 0;  // RTP payload bytes
    std::uint64_t write_failed = 0;
    std::uint64_t nack_received = 0;
    std::uint64_t retransmitted = 0;
    std::uint64_t pli_received = 0;
    std::uint64_t fir_received = 0;
    std::uint64_t rtcp_dropped = 0;  // batches dropped because nobody read them
    std::optional<RemoteInboundStats> remote;
  };

  // One application-built packet; its SSRC must be the track's. False when it is malformed, carries another
  // SSRC, or (after the chain) could not be sent.
  bool write_rtp(Packet packet);
  bool write_rtp(RtpPacket packet);
  // The next batch of incoming RTCP that concerns this track, reduced to its packets.
  std::optional<RtcpBatch> read_rtcp();
  // Called after a batch has been queued.
  void on_rtcp(std::function<void()> wake) { wake_ = std::move(wake); }

  std::uint32_t ssrc() const { return cfg_.ssrc; }
  const LocalTrackConfig& config() const { return cfg_; }
  Stats stats() const;

 private:
  friend class RtpSession;
  LocalTrack(RtpSession& s, LocalTrackConfig c) : session_(s), cfg_(std::move(c)) {}
  RtpSession& session_;
  LocalTrackConfig cfg_;
  std::deque<RtcpBatch> rtcp_;
  std::function<void()> wake_;
  Stats counters_;
};

class RemoteTrack {
 public:
  struct Stats {
    std::uint32_t ssrc = 0;
    std::uint64_t packets_received = 0;
    std::uint64_t bytes_received = 0;  // RTP payload bytes
    std::int64_t packets_lost = 0;
    std::uint32_t jitter = 0;
    std::uint64_t nack_sent = 0;
    std::uint64_t pli_sent = 0;
    std::uint64_t queue_dropped = 0;
  };

  std::optional<ReceivedRtp> read_rtp();
  void on_rtp(std::function<void()> wake) { wake_ = std::move(wake); }
  // RTCP about this track, e.g. a PLI from `send_pli`; false when it could not be sent.
  bool write_rtcp(std::vector<RtcpPacket> packets);
  // A picture loss indication for the track's SSRC; the sender SSRC may be 0 (a receive-only peer).
  bool send_pli(std::uint32_t sender_ssrc = 0);

  std::optional<std::uint32_t> ssrc() const { return ssrc_; }
  const RemoteTrackConfig& config() const { return cfg_; }
  Stats stats() const;

 private:
  friend class RtpSession;
  RemoteTrack(RtpSession& s, RemoteTrackConfig c) : session_(s), cfg_(std::move(c)), ssrc_(cfg_.ssrc) {}
  RtpSession& session_;
  RemoteTrackConfig cfg_;
  std::optional<std::uint32_t> ssrc_;
  std::deque<ReceivedRtp> queue_;
  std::function<void()> wake_;
  Stats counters_;
};

class RtpSession {
 public:
  struct Stats {
    std::optional<std::chrono::microseconds> round_trip_time;  // latest from the reports
    std::uint64_t rtp_in = 0, rtcp_in = 0;
    std::uint64_t rtp_malformed = 0, rtcp_malformed = 0;
    std::uint64_t rtp_unknown_ssrc = 0;
    std::uint64_t send_failed = 0;
    std::uint64_t feedback_sent = 0, feedback_received = 0;
  };

  explicit RtpSession(RtpSessionConfig config);
  ~RtpSession();
  RtpSession(const RtpSession&) = delete;
  RtpSession& operator=(const RtpSession&) = delete;

  // The chain, for interceptors of the session's own; add them before the first track.
  InterceptorChain& chain() { return chain_; }

  LocalTrack& add_local_track(LocalTrackConfig config);
  RemoteTrack& add_remote_track(RemoteTrackConfig config);
  // Called when a remote track gets its SSRC (from the configuration at once, or from its first packet).
  void on_remote_track(std::function<void(RemoteTrack&)> fn) { on_remote_ = std::move(fn); }

  // Plain packets from the SRTP transport.
  void incoming_rtp(Packet packet);
  void incoming_rtcp(Packet packet);

  // RTCP of the owner's own, not tied to one remote track; it passes the outgoing chain like the stack's.
  bool write_rtcp(std::vector<RtcpPacket> packets);

  void tick();
  std::optional<TimePoint> next_deadline() const { return chain_.next_tick(); }

  // Sends a BYE for the local streams and unbinds every stream; later writes are refused.
  void close();

  Stats stats() const;
  std::uint32_t rtcp_ssrc() const { return rtcp_ssrc_; }
  const std::vector<std::unique_ptr<LocalTrack>>& local_tracks() const { return local_; }
  const std::vector<std::unique_ptr<RemoteTrack>>& remote_tracks() const { return remote_; }

  // The stack's interceptors, for statistics and tests; null when switched off.
  CongestionControl* congestion_control() const { return cc_.get(); }
  ReportInterceptor* reports() const { return reports_.get(); }

 private:
  friend class LocalTrack;
  friend class RemoteTrack;
  bool send_item(MediaItem item);
  void wire(MediaItem& item);
  RemoteTrack* route(const RtpPacket& p);
  void bind(RemoteTrack& t, std::uint32_t ssrc);
  void deliver_rtcp(RtcpBatch& batch);

  RtpSessionConfig cfg_;
  const util::Clock& clock_;
  std::uint32_t rtcp_ssrc_;
  InterceptorChain chain_;
  std::shared_ptr<CongestionControl> cc_;
  std::shared_ptr<TwccReceiver> twcc_rx_;
  std::shared_ptr<NackGenerator> nack_gen_;
  std::shared_ptr<NackResponder> nack_resp_;
  std::shared_ptr<ReportInterceptor> reports_;
  std::vector<std::unique_ptr<LocalTrack>> local_;
  std::vector<std::unique_ptr<RemoteTrack>> remote_;
  std::function<void(RemoteTrack&)> on_remote_;
  bool closed_ = false;
  bool last_send_ok_ = true;
  bool in_wire_ = false;
  Bytes buf_;
  Stats stats_;
};

}  // namespace pontra::rtc
