#pragma once

// The receiving side of transport-wide congestion control: notes the arrival of every packet that carries a
// transport-wide sequence number and reports them to the sender in feedback packets (RTPFB FMT 15) at a fixed
// interval.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "engine/rtc/rtp_interceptor.hpp"

namespace pontra::rtc {

struct TwccArrival {
  std::int64_t seq = 0;    // unwrapped transport-wide sequence number
  std::int64_t at_us = 0;  // arrival on the receiver's clock, µs
};

// Feedback packets reporting every number from `first_seq` to the last arrival, in order of sequence; a packet
// ends where a delta would not fit 16 bits or the packet would grow past about `max_bytes`.
std::vector<TransportFeedback> build_transport_feedback(const std::vector<TwccArrival>& arrivals,
                                                        std::int64_t first_seq, std::uint32_t sender_ssrc,
                                                        std::uint32_t media_ssrc, std::uint8_t& fb_count,
                                                        std::size_t max_bytes = 1100);

class TwccReceiver final : public Interceptor {
 public:
  struct Config {
    std::uint32_t sender_ssrc = 0;
    std::chrono::milliseconds interval{100};
  };
  explicit TwccReceiver(Config c) : cfg_(c) {}

  bool incoming(MediaItem& item, InterceptorIo& io) override;
  void tick(InterceptorIo& io) override;
  std::optional<TimePoint> next_tick() const override { return next_; }
  void bind_remote(const StreamInfo& info) override;
  void unbind_remote(std::uint32_t ssrc) override { ids_.erase(ssrc); }

  std::uint64_t feedback_sent() const { return feedback_sent_; }
  std::uint64_t late_arrivals() const { return late_; }

 private:
  Config cfg_;
  std::map<std::uint32_t, std::uint8_t> ids_;
  std::map<std::int64_t, std::int64_t> arrivals_;  // unwrapped number -> arrival µs
  std::optional<std::int64_t> last_seq_;
  std::optional<std::int64_t> next_report_;  // first number not reported yet
  std::uint32_t media_ssrc_ = 0;
  std::uint8_t fb_count_ = 0;
  std::optional<TimePoint> next_;
  std::uint64_t feedback_sent_ = 0;
  std::uint64_t late_ = 0;
};

}  // namespace pontra::rtc
