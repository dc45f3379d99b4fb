#pragma once

// Sender and receiver reports (RFC 3550 section 6.4): counts what each local stream sent and what each remote
// stream delivered (loss, extended highest sequence number, interarrival jitter), sends a compound report at a
// fixed interval, and reads the peer's reports about our streams, with the round-trip time from LSR and DLSR.
// A side that sends no stream gets no SR to answer: it adds its reference time in an extended report (RFC 3611),
// the sender answers with a DLRR block, and the round trip comes from that.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "engine/rtc/rtp_interceptor.hpp"

namespace pontra::rtc {

// What the peer's reports say about one of our streams.
struct RemoteInboundStats {
  std::uint8_t fraction_lost = 0;  // in 1/256, from the latest report
  std::int32_t packets_lost = 0;
  std::uint32_t jitter = 0;  // RTP timestamp units
  std::optional<std::chrono::microseconds> round_trip_time;
  std::chrono::microseconds total_round_trip_time{0};
  std::uint64_t round_trip_time_measurements = 0;
  std::uint64_t reports_received = 0;

  double fraction_lost_ratio() const { return fraction_lost / 256.0; }
};

struct SentStats {
  std::uint64_t packets = 0;
  std::uint64_t payload_bytes = 0;
};

struct ReceivedStats {
  std::uint64_t packets = 0;
  std::uint64_t payload_bytes = 0;
  std::int64_t packets_lost = 0;  // expected minus received; retransmitted duplicates can make it negative
  std::uint32_t highest_seq = 0;  // extended
  std::uint32_t jitter = 0;       // RTP timestamp units
  std::uint64_t sender_reports = 0;
};

class ReportInterceptor final : public Interceptor {
 public:
  struct Config {
    const util::Clock* clock = nullptr;  // its wall time gives the NTP times
    std::uint32_t rtcp_ssrc = 0;         // the sender SSRC of receiver reports
    std::string cname;
    std::chrono::milliseconds interval{1000};
  };
  explicit ReportInterceptor(Config c) : cfg_(std::move(c)) {}

  bool incoming(MediaItem& item, InterceptorIo& io) override;
  bool outgoing(MediaItem& item, InterceptorIo& io) override;
  void tick(InterceptorIo& io) override;
  std::optional<TimePoint> next_tick() const override { return next_; }
  void bind_local(const StreamInfo& info) override;
  void unbind_local(std::uint32_t ssrc) override { local_.erase(ssrc); }
  void bind_remote(const StreamInfo& info) override;
  void unbind_remote(std::uint32_t ssrc) override { remote_.erase(ssrc); }

  // The compound report for `now`; empty when there is nothing to report.
  std::vector<RtcpPacket> build_report(TimePoint now);

  std::optional<SentStats> sent(std::uint32_t ssrc) const;
  std::optional<ReceivedStats> received(std::uint32_t ssrc) const;
  std::optional<RemoteInboundStats> remote_inbound(std::uint32_t ssrc) const;
  // The latest round-trip time any report gave.
  std::optional<std::chrono::microseconds> round_trip_time() const { return rtt_; }

 private:
  struct Local {
    std::uint32_t clock_rate = 90000;
    SentStats stats;
    std::uint32_t last_timestamp = 0;
    TimePoint last_sent{};
    std::optional<RemoteInboundStats> remote;
  };
  struct Remote {
    std::uint32_t clock_rate = 90000;
    ReceivedStats stats;
    std::optional<std::int64_t> base_seq, max_seq;  // unwrapped
    std::int64_t expected_prior = 0;
    std::uint64_t received_prior = 0;
    std::optional<double> transit;  // previous transit time, timestamp units
    double jitter = 0;
    std::uint32_t lsr = 0;  // middle of the last SR's NTP time
    std::optional<TimePoint> lsr_at;
  };
  std::uint64_t ntp_now() const;
  void on_rtp(const RtpItem& rtp);
  void on_block(const ReportBlock& b, TimePoint at);
  void on_xr(const ExtendedReport& x, TimePoint at);

  Config cfg_;
  std::map<std::uint32_t, Local> local_;
  std::map<std::uint32_t, Remote> remote_;
  std::optional<TimePoint> next_;
  std::optional<std::chrono::microseconds> rtt_;
  // The peers' latest receiver reference times, by their SSRC, for the DLRR blocks of our next report.
  struct ReferenceTime {
    std::uint32_t lrr = 0;
    TimePoint at{};
  };
  std::map<std::uint32_t, ReferenceTime> rrtr_;
};

}  // namespace pontra::rtc
