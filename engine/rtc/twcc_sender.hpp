#pragma once

// The sending side of transport-wide congestion control (draft-holmer-rmcat-transport-wide-cc-extensions-01):
// `TwccSequencer` numbers every outgoing RTP packet of a stream that negotiated the extension, and
// `CongestionControl` keeps a short send history and resolves each feedback packet against it into per-packet
// results for the estimator.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "engine/rtc/rtp_interceptor.hpp"

namespace pontra::rtc {

struct PacketResult {
  TimePoint sent_at{};
  std::optional<TimePoint> arrival;  // on our clock; absent when the packet was not received
  std::uint64_t size_bytes = 0;
  std::uint32_t ssrc = 0;
  std::uint16_t rtp_seq = 0;
  std::uint16_t tw_seq = 0;
  bool has_tw_seq = false;
  bool received = false;
};

// Numbers from 0, in the order packets leave it, so that retransmissions and paced packets get the number of their
// actual departure.
class TwccSequencer final : public Interceptor {
 public:
  bool outgoing(MediaItem& item, InterceptorIo& io) override;
  void bind_local(const StreamInfo& info) override;
  void unbind_local(std::uint32_t ssrc) override { ids_.erase(ssrc); }

 private:
  std::map<std::uint32_t, std::uint8_t> ids_;  // SSRC -> extension id
  std::uint16_t next_ = 0;
};

class CongestionControl final : public Interceptor {
 public:
  using FeedbackFn = std::function<void(TimePoint now, std::span<const PacketResult> results)>;
  using CapFn = std::function<double()>;

  struct Config {
    std::chrono::milliseconds history{2000};
    FeedbackFn on_feedback;  // called once per feedback packet that resolved to at least one result
    CapFn target_cap;        // read after each feedback; a change is announced on the batch
  };

  explicit CongestionControl(Config config);

  bool outgoing(MediaItem& item, InterceptorIo& io) override;
  bool incoming(MediaItem& item, InterceptorIo& io) override;
  void bind_local(const StreamInfo& info) override;
  void unbind_local(std::uint32_t ssrc) override { ids_.erase(ssrc); }

  // The results of one feedback packet received at `now`, in the feedback's order; packets no longer (or never)
  // in the history are left out.
  std::vector<PacketResult> resolve(const TransportFeedback& fb, TimePoint now);
  // Records one sent packet; public for tests that drive the history directly.
  void record(TimePoint sent_at, std::uint16_t tw_seq, std::uint64_t size, std::uint32_t ssrc, std::uint16_t rtp_seq);

  std::size_t history_size() const { return history_.size(); }
  std::uint64_t feedback_received() const { return feedback_received_; }

 private:
  struct Sent {
    TimePoint at;
    std::uint64_t size;
    std::uint32_t ssrc;
    std::uint16_t rtp_seq;
  };
  void trim(TimePoint now);

  Config cfg_;
  std::map<std::uint32_t, std::uint8_t> ids_;
  // Consecutive unwrapped transport-wide numbers from `first_` on.
  std::deque<Sent> history_;
  std::int64_t first_ = 0;
  std::optional<std::int64_t> last_;
  // The peer's arrival clock, in µs, mapped onto ours at the first feedback (the newest packet of that feedback
  // arrived when the feedback did); only differences between arrivals carry meaning.
  std::optional<std::int64_t> remote_offset_us_;
  std::optional<std::int64_t> last_reference_;  // unwrapped 64 ms reference time of the previous feedback
  std::optional<double> announced_cap_;
  std::uint64_t feedback_received_ = 0;
};

}  // namespace pontra::rtc
