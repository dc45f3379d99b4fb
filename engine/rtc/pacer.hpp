#pragma once

// The send pacer: a token bucket in bits between the tracks and the wire. RTP packets leave while the allowance is
// positive and take their size from it (it may go below zero); the rest wait in a bounded FIFO and leave on ticks
// as the allowance refills at the pacing rate. The rate is replaced by each sending cap that congestion control
// announces on an incoming RTCP batch. RTCP is never held.
//
// Sitting above the transport-wide numbering and congestion control, a held packet is numbered and recorded when
// it actually leaves; retransmissions from the NACK responder above pass it like any other packet.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "engine/rtc/rtp_interceptor.hpp"

namespace pontra::rtc {

class Pacer final : public Interceptor {
 public:
  struct Config {
    double rate = 0;            // bit/s until a cap is announced
    double burst_bits = 96000;  // the allowance never refills above this
    double initial_allowance_bits = 12000;
    std::size_t queue_limit = 2048;  // packets held at most; one more is dropped
  };

  struct Stats {
    std::uint64_t paced = 0;    // packets that waited in the queue before leaving
    std::uint64_t dropped = 0;  // packets that met a full queue
  };

  explicit Pacer(Config config);

  bool incoming(MediaItem& item, InterceptorIo& io) override;
  bool outgoing(MediaItem& item, InterceptorIo& io) override;
  void tick(InterceptorIo& io) override;
  std::optional<TimePoint> next_tick() const override;
  void close() override { queue_.clear(); }

  double rate() const { return rate_; }
  // The allowance as of the last call that refilled it.
  double allowance() const { return allowance_; }
  std::size_t queued() const { return queue_.size(); }
  const Stats& stats() const { return stats_; }

 private:
  void refill(TimePoint now);
  // Sends queued packets while the allowance lasts.
  void drain(InterceptorIo& io);

  Config cfg_;
  double rate_;
  double allowance_;
  std::optional<TimePoint> refilled_at_;
  std::deque<MediaItem> queue_;
  Stats stats_;
};

}  // namespace pontra::rtc
