#pragma once

// The interceptor chain between the media tracks and the SRTP transport. Every RTP packet and RTCP batch passes
// the chain's interceptors in the order of their numeric positions: incoming ones from the lowest position up to
// the tracks, outgoing ones from the highest down to the wire. An interceptor may change an item, drop it, hold it
// back (a pacer) or send items of its own, which go on down the outgoing path from its position. The chain runs
// on its owner's strand, one call at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "engine/rtc/rtcp_packet.hpp"
#include "engine/rtc/rtp_packet.hpp"
#include "engine/util/clock.hpp"

namespace pontra::rtc {

using TimePoint = util::Clock::time_point;

// The positions of the stack's own interceptors and the slots the session fills with its own.
namespace position {
inline constexpr int feedback_observer = 500;  // the session's transport-wide feedback observer
inline constexpr int congestion_control = 1000;
inline constexpr int twcc_sequencer = 2000;
inline constexpr int pacer = 3000;
inline constexpr int nack_generator = 4000;
inline constexpr int nack_responder = 5000;
inline constexpr int report = 7000;
inline constexpr int twcc_receiver = 8000;
inline constexpr int keyframe_request_forwarder = 14000;  // the session's key-frame request forwarder
}  // namespace position

enum class MediaKind { audio, video };

// What the chain is told about a stream when it is bound.
struct StreamInfo {
  std::uint32_t ssrc = 0;
  MediaKind kind = MediaKind::video;
  std::uint32_t clock_rate = 90000;
  ExtmapTable extmap;
  bool nack = false;          // "nack" feedback negotiated
  bool transport_cc = false;  // "transport-cc" feedback negotiated
};

struct RtpItem {
  RtpPacket packet;
  TimePoint at{};  // receive instant (incoming) or the moment the track took it (outgoing)
};

// Attribute kinds an interceptor can put on an RTCP batch for those after it.
enum class RtcpAttr : int {
  keyframe_requests = 2,  // the batch was reduced to key-frame requests
  target_cap = 3,         // the sending cap announced by congestion control, bit/s
};

struct RtcpBatch {
  std::vector<RtcpPacket> packets;
  TimePoint at{};
  std::vector<std::pair<RtcpAttr, double>> attributes;

  std::optional<double> attribute(RtcpAttr kind) const;
  void set_attribute(RtcpAttr kind, double value);
};

using MediaItem = std::variant<RtpItem, RtcpBatch>;

// What an interceptor may do besides passing items on.
class InterceptorIo {
 public:
  virtual ~InterceptorIo() = default;
  virtual TimePoint now() const = 0;
  // Sends an item of the interceptor's own down the outgoing path, from just below its position.
  virtual void send(MediaItem item) = 0;
};

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  // One incoming item; false drops (or keeps) it, true passes it on, possibly changed.
  virtual bool incoming(MediaItem& item, InterceptorIo& io) {
    (void)item;
    (void)io;
    return true;
  }
  // One outgoing item, the same way.
  virtual bool outgoing(MediaItem& item, InterceptorIo& io) {
    (void)item;
    (void)io;
    return true;
  }
  // Called when `next_tick` has come (and possibly earlier).
  virtual void tick(InterceptorIo& io) { (void)io; }
  virtual std::optional<TimePoint> next_tick() const { return std::nullopt; }
  virtual void bind_local(const StreamInfo& info) { (void)info; }
  virtual void unbind_local(std::uint32_t ssrc) { (void)ssrc; }
  virtual void bind_remote(const StreamInfo& info) { (void)info; }
  virtual void unbind_remote(std::uint32_t ssrc) { (void)ssrc; }
  virtual void close() {}
};

class InterceptorChain {
 public:
  using WireFn = std::function<void(MediaItem&)>;

  explicit InterceptorChain(const util::Clock& clock) : clock_(clock) {}

  // Interceptors at the same position keep the order in which they were added.
  void add(int position, std::shared_ptr<Interceptor> interceptor);
  // Where outgoing items go when they have passed the whole chain.
  void set_wire(WireFn fn) { wire_ = std::move(fn); }

  // Runs an incoming item up the chain; true when it came out at the top (then `item` is what came out).
  bool run_incoming(MediaItem& item);
  // Runs an outgoing item down the chain to the wire.
  void run_outgoing(MediaItem item);

  void tick();
  std::optional<TimePoint> next_tick() const;

  void bind_local(const StreamInfo& info);
  void unbind_local(std::uint32_t ssrc);
  void bind_remote(const StreamInfo& info);
  void unbind_remote(std::uint32_t ssrc);
  void close();

  std::vector<int> positions() const;
  const util::Clock& clock() const { return clock_; }

 private:
  class Io;
  // Runs an outgoing item through the interceptors below index `below` (all when it is size()).
  void outgoing_from(std::size_t below, MediaItem item);

  struct Entry {
    int position;
    std::shared_ptr<Interceptor> interceptor;
  };
  const util::Clock& clock_;
  std::vector<Entry> entries_;
  WireFn wire_;
};

}  // namespace pontra::rtc
