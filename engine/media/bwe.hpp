#pragma once

// The host's sender-side bandwidth estimate towards the viewer, fed by the per-packet results of the viewer's
// transport-wide feedback. `SharedBwe` is a copyable handle over one mutex-guarded `BweState`: congestion control
// and the feedback observer write it on the peer connection's strand, the session's main loop and the media pump
// read it. Every operation is short and synchronous; nothing is logged or called out while the lock is held.
//
// The feedback step and the estimator step (`feedback_step`, `bwe_update`) are plain functions over `BweState`
// so they can be driven with explicit instants.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>

#include "engine/rtc/twcc_sender.hpp"
#include "engine/util/clock.hpp"

namespace pontra::media {

using TimePoint = util::Clock::time_point;
using Duration = util::Clock::duration;
using rtc::PacketResult;

inline constexpr double kMinEstimate = 300000;
inline constexpr double kMaxEstimate = 20000000;

// The minimum of the values pushed within a span: a queue kept increasing in value from front to back.
class MinWindow {
 public:
  explicit MinWindow(Duration span) : span_(span) {}

  void push(TimePoint now, double value);
  // Drops entries older than the span without adding one.
  void expire(TimePoint now);
  std::optional<double> min() const;
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

 private:
  Duration span_;
  std::deque<std::pair<TimePoint, double>> entries_;
};

struct SeenKeyHash {
  std::size_t operator()(const std::pair<std::uint32_t, std::uint16_t>& k) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{k.first} << 16) | k.second);
  }
};

struct BweState {
  // Published values.
  double estimate = 0;        // bit/s; within 300000..20000000 after every estimator step
  double queue_delay_ms = 0;  // never negative
  double loss = 0;            // fraction lost within the last second of feedback
  double initial_rate = 0;
  bool loaded = false;  // the sending rate once reached 30 % of the estimate
  std::optional<TimePoint> last_feedback;

  // Estimator memory.
  std::optional<TimePoint> last_update;
  std::optional<TimePoint> send_base;  // origin of the delay samples
  std::optional<double> first_arrival_ms;
  MinWindow base_delay{std::chrono::seconds(15)};
  MinWindow recent_delay{std::chrono::milliseconds(200)};
  MinWindow rtt_long{std::chrono::seconds(15)};
  MinWindow rtt_short{std::chrono::seconds(2)};
  std::deque<std::pair<TimePoint, std::uint64_t>> sent;                 // (send instant, bytes), 500 ms
  std::deque<std::pair<TimePoint, std::uint64_t>> accounted;            // packets whose fate is known, 500 ms
  std::deque<std::pair<double, std::uint64_t>> arrived;                 // (arrival ms, bytes), 500 ms
  std::deque<std::pair<std::uint16_t, std::uint16_t>> feedback_ranges;  // (base, count), at most 64
  std::deque<std::pair<std::uint32_t, std::uint16_t>> seen_keys;        // (ssrc, rtp seq), at most 8192
  std::unordered_set<std::pair<std::uint32_t, std::uint16_t>, SeenKeyHash> seen_set;
  std::deque<std::pair<TimePoint, bool>> loss_samples;    // (instant, received), 1 s
  std::deque<std::pair<TimePoint, double>> rate_history;  // receive rates, 30 s
  std::optional<TimePoint> overuse_since;
  std::optional<std::pair<TimePoint, double>> episode_start;  // (instant, queuing delay then)
  std::optional<std::pair<TimePoint, double>> backoff;        // (instant, target rate)
  std::optional<std::pair<TimePoint, double>> last_decrease;  // (instant, peak queuing delay since)
  std::uint32_t drain_count = 0;
  std::uint32_t overshoot_count = 0;

  static BweState with_initial(double initial);
};

struct BweSnapshot {
  std::optional<double> rtt_ms;  // absent before the first round-trip sample
  double estimate = 0;
  double loss = 0;
};

// The delay above which the link counts as congested and the pause after a decrease, from the long round-trip
// minimum.
struct DelayLimits {
  double threshold_ms = 12;
  double hold_ms = 500;
};
DelayLimits delay_limits(const BweState& s);
// The sending cap: 2.5 × the estimate, at least 1500000 while loss and queuing delay are low.
double target_cap(const BweState& s);

// One feedback's results, in the stack's order, received at `now`. An empty list changes nothing.
void feedback_step(BweState& s, TimePoint now, std::span<const PacketResult> results);
// The estimator step that ends every non-empty feedback step.
void bwe_update(BweState& s, TimePoint now, bool has_sample, double sample_delay_ms);

// The rate a session starts from: 3.5 bit per pixel of the first display, within 6000000..16000000; without a
// display, that of 1920 × 1080.
double initial_rate(std::uint32_t width, std::uint32_t height);
double initial_rate();

class SharedBwe {
 public:
  // The value is not clamped. `clock` answers `estimate_fresh` and must outlive every copy of the handle.
  static SharedBwe create(double initial, const util::Clock& clock = util::system_clock());

  BweSnapshot snapshot() const;
  // (fresh, estimate): fresh while the last feedback lies less than 3 s back.
  std::pair<bool, double> estimate_fresh() const;
  // (seen, estimate): seen once any feedback was handled.
  std::pair<bool, double> estimate() const;
  bool fresh_at(TimePoint t) const;
  double queue_delay_ms() const;
  void set_estimate(double rate);
  // Limits the estimate to 3000000 until the sender has been loaded (a relayed start).
  void cap_initial();
  double target_cap() const;
  void on_feedback(TimePoint now, std::span<const PacketResult> results);
  void add_feedback_range(std::uint16_t base, std::uint16_t count);

  // A copy of the whole state, for statistics and tests.
  BweState state() const;

 private:
  struct Shared;
  explicit SharedBwe(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace pontra::media
