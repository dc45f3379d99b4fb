#pragma once

// Retransmission on request (RFC 4585 generic NACK), without RTX: the receiver asks for the holes in each stream
// that negotiated "nack", and the sender answers from a history of what it sent with the original packets.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "engine/rtc/rtp_interceptor.hpp"

namespace pontra::rtc {

class NackGenerator final : public Interceptor {
 public:
  struct Config {
    std::uint32_t sender_ssrc = 0;
    std::chrono::milliseconds interval{20};  // how often holes are looked at
    std::chrono::milliseconds retry{100};    // a hole is asked for again after this long
    int max_tries = 10;
    std::chrono::milliseconds give_up{1000};  // a hole this old is not asked for any more
    std::size_t max_holes = 1000;             // a larger jump restarts the stream's hole list
  };
  explicit NackGenerator(Config c) : cfg_(c) {}

  bool incoming(MediaItem& item, InterceptorIo& io) override;
  void tick(InterceptorIo& io) override;
  std::optional<TimePoint> next_tick() const override;
  void bind_remote(const StreamInfo& info) override;
  void unbind_remote(std::uint32_t ssrc) override { streams_.erase(ssrc); }

  struct Counters {
    std::uint64_t nack_packets = 0;  // NACK packets sent
    std::uint64_t nacked_seqs = 0;   // sequence numbers asked for, repeats included
    std::uint64_t recovered = 0;     // holes filled after they were seen
  };
  Counters counters(std::uint32_t ssrc) const;

 private:
  struct Hole {
    TimePoint seen;
    std::optional<TimePoint> asked;
    int tries = 0;
  };
  struct Stream {
    std::optional<std::int64_t> highest;
    std::map<std::int64_t, Hole> holes;
    Counters counters;
  };
  Config cfg_;
  std::map<std::uint32_t, Stream> streams_;
  std::optional<TimePoint> next_;
};

class NackResponder final : public Interceptor {
 public:
  struct Config {
    std::size_t history = 2048;  // packets kept per stream
  };
  explicit NackResponder(Config c) : cfg_(c) {}

  bool incoming(MediaItem& item, InterceptorIo& io) override;
  bool outgoing(MediaItem& item, InterceptorIo& io) override;
  void bind_local(const StreamInfo& info) override;
  void unbind_local(std::uint32_t ssrc) override { streams_.erase(ssrc); }

  struct Counters {
    std::uint64_t nack_received = 0;  // NACK packets for the stream
    std::uint64_t retransmitted = 0;  // packets sent again
    std::uint64_t missing = 0;        // asked for but no longer (or never) in the history
  };
  Counters counters(std::uint32_t ssrc) const;

 private:
  struct Stream {
    std::vector<std::optional<RtpPacket>> ring;
    Counters counters;
  };
  Config cfg_;
  std::map<std::uint32_t, Stream> streams_;
};

}  // namespace pontra::rtc
