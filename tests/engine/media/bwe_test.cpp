// The shared estimate and the estimator driven with synthetic feedback results and explicit instants.

#include "engine/media/bwe.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace pontra::media {
namespace {

using namespace std::chrono_literals;

const TimePoint t0 = TimePoint(std::chrono::hours(2));

PacketResult got(std::uint16_t seq, TimePoint sent, TimePoint arrival, std::uint64_t size = 1000,
                 std::uint32_t ssrc = 1) {
  PacketResult r;
  r.sent_at = sent;
  r.arrival = arrival;
  r.size_bytes = size;
  r.ssrc = ssrc;
  r.rtp_seq = seq;
  r.tw_seq = seq;
  r.has_tw_seq = true;
  r.received = true;
  return r;
}

PacketResult missing(std::uint16_t seq, TimePoint sent, std::optional<std::uint16_t> tw) {
  PacketResult r;
  r.sent_at = sent;
  r.size_bytes = 1000;
  r.ssrc = 1;
  r.rtp_seq = seq;
  r.tw_seq = tw.value_or(0);
  r.has_tw_seq = tw.has_value();
  return r;
}

// `n` packets of `size` bytes sent 1 ms apart from `from`, each arriving 20 ms after it was sent.
std::vector<PacketResult> burst(std::uint16_t first_seq, std::size_t n, TimePoint from, std::uint64_t size = 1000) {
  std::vector<PacketResult> out;
  for (std::size_t i = 0; i < n; ++i) {
    const TimePoint sent = from + std::chrono::milliseconds(i);
    out.push_back(got(static_cast<std::uint16_t>(first_seq + i), sent, sent + 20ms, size));
  }
  return out;
}

// Fills the 500 ms windows so that the rates come out as given (bit/s = bytes × 16).
void set_rates(BweState& s, TimePoint at, double sent, double received, double accounted) {
  s.sent = {{at, static_cast<std::uint64_t>(sent / 16)}};
  s.arrived = {{0.0, static_cast<std::uint64_t>(received / 16)}};
  s.accounted = {{at, static_cast<std::uint64_t>(accounted / 16)}};
}

TEST(SharedBwe, ClampsSetEstimateAndCapsTheInitialRateUntilLoaded) {
  auto bwe = SharedBwe::create(8000000);
  for (auto [in, stored] : {std::pair{100000.0, 300000.0}, {50000000.0, 20000000.0}, {1000000.0, 1000000.0}}) {
    bwe.set_estimate(in);
    EXPECT_EQ(bwe.estimate().second, stored) << in;
  }
  bwe.set_estimate(8000000);
  bwe.cap_initial();
  EXPECT_EQ(bwe.estimate().second, 3000000);
  bwe.set_estimate(2000000);
  bwe.cap_initial();
  EXPECT_EQ(bwe.estimate().second, 2000000);

  // 200 kB in the window: 3.2 Mbit/s sent, more than 30 % of the estimate, so the sender counts as loaded.
  bwe.set_estimate(8000000);
  bwe.on_feedback(t0 + 300ms, burst(0, 200, t0));
  ASSERT_TRUE(bwe.state().loaded);
  const double now = bwe.estimate().second;
  EXPECT_GT(now, 3000000);
  bwe.cap_initial();
  EXPECT_EQ(bwe.estimate().second, now);
}

TEST(SharedBwe, TargetCapHasAFloorOnlyOnAGoodLink) {
  struct Case {
    double estimate, loss, delay, cap;
  } cases[] = {
      {400000, 0.09, 79, 1500000}, {400000, 0.1, 0, 1000000},    {400000, 0, 80, 1000000},
      {2000000, 0, 0, 5000000},    {2000000, 0.5, 200, 5000000},
  };
  for (const auto& c : cases) {
    BweState s = BweState::with_initial(c.estimate);
    s.loss = c.loss;
    s.queue_delay_ms = c.delay;
    EXPECT_EQ(target_cap(s), c.cap) << c.estimate << " " << c.loss << " " << c.delay;
  }
}

TEST(SharedBwe, FreshnessSnapshotAndInitialRates) {
  util::ManualClock clock;
  auto bwe = SharedBwe::create(7257600, clock);
  EXPECT_EQ(bwe.estimate_fresh(), std::pair(false, 7257600.0));
  EXPECT_EQ(bwe.estimate(), std::pair(false, 7257600.0));
  EXPECT_FALSE(bwe.snapshot().rtt_ms);

  // Three packets only and a short send list: the round trip goes into the long window, not the short one.
  bwe.on_feedback(clock.now(), burst(0, 3, clock.now() - 40ms));
  EXPECT_FALSE(bwe.snapshot().rtt_ms);
  EXPECT_TRUE(bwe.estimate().first);
  bwe.on_feedback(clock.now(), burst(10, 8, clock.now() - 30ms));
  ASSERT_TRUE(bwe.snapshot().rtt_ms);
  EXPECT_DOUBLE_EQ(*bwe.snapshot().rtt_ms, 23);  // the newest packet went out 23 ms before the feedback came

  const TimePoint fed = clock.now();
  clock.advance(2900ms);
  EXPECT_TRUE(bwe.estimate_fresh().first);
  EXPECT_TRUE(bwe.fresh_at(fed + 2900ms));
  clock.advance(100ms);
  EXPECT_FALSE(bwe.estimate_fresh().first);
  EXPECT_FALSE(bwe.fresh_at(fed + 3s));
  EXPECT_TRUE(bwe.fresh_at(fed - 1s));  // a feedback later than the instant asked about still counts

  EXPECT_EQ(initial_rate(1280, 720), 6000000);
  EXPECT_EQ(initial_rate(1920, 1080), 7257600);
  EXPECT_EQ(initial_rate(3840, 2160), 16000000);
  EXPECT_EQ(initial_rate(), 7257600);
}

TEST(SharedBwe, KeepsTheNewest64FeedbackRanges) {
  auto bwe = SharedBwe::create(1000000);
  for (std::uint16_t i = 0; i < 65; ++i) bwe.add_feedback_range(i * 10, 10);
  const auto ranges = bwe.state().feedback_ranges;
  ASSERT_EQ(ranges.size(), 64u);
  EXPECT_EQ(ranges.front(), (std::pair<std::uint16_t, std::uint16_t>(10, 10)));
  EXPECT_EQ(ranges.back(), (std::pair<std::uint16_t, std::uint16_t>(640, 10)));
}

TEST(FeedbackStep, EmptyFeedbackChangesNothing) {
  BweState s = BweState::with_initial(1000000);
  feedback_step(s, t0, {});
  EXPECT_FALSE(s.last_feedback);
  EXPECT_FALSE(s.last_update);
  EXPECT_EQ(s.estimate, 1000000);
  EXPECT_TRUE(s.sent.empty());
}

TEST(FeedbackStep, RepeatReportsCountOnceForLossButStillForRateAndDelay) {
  BweState s = BweState::with_initial(1000000);
  const std::vector<PacketResult> twice{got(7, t0, t0 + 20ms), got(7, t0, t0 + 20ms)};
  feedback_step(s, t0 + 50ms, twice);
  EXPECT_EQ(s.loss_samples.size(), 1u);
  EXPECT_EQ(s.accounted.size(), 2u);
  EXPECT_EQ(s.arrived.size(), 2u);
  EXPECT_EQ(s.sent.size(), 2u);
  // A repeat reported as not received adds nothing but its send record.
  const std::vector<PacketResult> again{missing(7, t0, 7)};
  feedback_step(s, t0 + 60ms, again);
  EXPECT_EQ(s.loss_samples.size(), 1u);
  EXPECT_EQ(s.accounted.size(), 2u);
  EXPECT_EQ(s.loss, 0);
}

TEST(FeedbackStep, AMissingPacketIsLostOnlyInsideAFeedbackRange) {
  const std::pair<std::optional<std::uint16_t>, bool> cases[] = {
      {65530, true}, {65535, true}, {0, true}, {3, true}, {4, false}, {65529, false}, {std::nullopt, false},
  };
  for (const auto& [tw, lost] : cases) {
    BweState s = BweState::with_initial(1000000);
    s.feedback_ranges = {{100, 5}, {65530, 10}};
    const std::vector<PacketResult> results{got(1, t0, t0 + 20ms), missing(2, t0, tw)};
    feedback_step(s, t0 + 50ms, results);
    EXPECT_EQ(s.loss_samples.size(), lost ? 2u : 1u) << tw.value_or(-1);
    EXPECT_EQ(s.accounted.size(), lost ? 2u : 1u);
    EXPECT_DOUBLE_EQ(s.loss, lost ? 0.5 : 0.0);
  }
}

TEST(FeedbackStep, AKeyIsNewAgainAfter8192Others) {
  for (auto [others, counted_again] : {std::pair{8191, false}, {8192, true}}) {
    BweState s = BweState::with_initial(1000000);
    const std::vector<PacketResult> first{got(9, t0, t0 + 20ms, 100, 1)};
    feedback_step(s, t0 + 30ms, first);
    std::vector<PacketResult> fill;
    for (int i = 0; i < others; ++i) fill.push_back(got(static_cast<std::uint16_t>(i), t0, t0 + 20ms, 100, 2));
    feedback_step(s, t0 + 40ms, fill);
    EXPECT_EQ(s.seen_keys.size(), std::min<std::size_t>(8192, 1 + others));
    const std::size_t before = s.loss_samples.size();
    feedback_step(s, t0 + 50ms, first);
    EXPECT_EQ(s.loss_samples.size() - before, counted_again ? 1u : 0u) << others;
  }
}

TEST(BweUpdate, ThresholdAndHoldFollowTheLongRoundTrip) {
  const std::pair<std::optional<double>, DelayLimits> cases[] = {
      {std::nullopt, {12, 500}}, {50, {12, 500}}, {300, {36, 600}}, {600, {60, 900}}, {1000, {60, 1300}},
  };
  for (const auto& [rtt, want] : cases) {
    BweState s = BweState::with_initial(1000000);
    if (rtt) s.rtt_long.push(t0, *rtt);
    const auto l = delay_limits(s);
    EXPECT_DOUBLE_EQ(l.threshold_ms, want.threshold_ms) << rtt.value_or(-1);
    EXPECT_DOUBLE_EQ(l.hold_ms, want.hold_ms) << rtt.value_or(-1);
  }
}

TEST(BweUpdate, GrowsBy15PercentPerSecondWithTheFirstStepCountingAsATenth) {
  BweState s = BweState::with_initial(2000000);
  set_rates(s, t0, 2000000, 2000000, 2000000);
  bwe_update(s, t0, true, 0);
  EXPECT_NEAR(s.estimate, 2000000 * std::pow(1.15, 0.1), 1e-6);
  double e = s.estimate;
  bwe_update(s, t0 + 300ms, true, 0);
  EXPECT_NEAR(s.estimate, e * std::pow(1.15, 0.3), 1e-6);
  e = s.estimate;
  bwe_update(s, t0 + 5s, true, 0);  // a long gap counts as half a second
  EXPECT_NEAR(s.estimate, e * std::pow(1.15, 0.5), 1e-6);

  // Too little sent, some loss, or a delay of half the threshold: no growth.
  for (auto setup : {+[](BweState& b) { set_rates(b, t0, 1300000, 1300000, 1300000); },
                     +[](BweState& b) { b.loss = 0.02; }, +[](BweState& b) { b.queue_delay_ms = 6; }}) {
    BweState h = BweState::with_initial(2000000);
    set_rates(h, t0, 2000000, 2000000, 2000000);
    setup(h);
    bwe_update(h, t0, false, 0);
    EXPECT_EQ(h.estimate, 2000000);
  }
}

TEST(BweUpdate, GrowthIsCappedByTheReceiveRateExceptInRecovery) {
  // The receive history says 1 Mbit/s: the estimate may not grow past 1.5 Mbit/s, and one already above stays.
  for (auto [start, after] : {std::pair{1450000.0, 1500000.0}, {2000000.0, 2000000.0}}) {
    BweState s = BweState::with_initial(start);
    set_rates(s, t0, start, start, start);
    s.last_update = t0 - 500ms;
    s.rate_history = {{t0 - 1s, 1000000}};
    bwe_update(s, t0, true, 0);
    EXPECT_DOUBLE_EQ(s.estimate, after) << start;
  }
  // Far below the start rate, with little sent but all of it received: recovery grows past the cap.
  BweState r = BweState::with_initial(6000000);
  r.estimate = 500000;
  set_rates(r, t0, 200000, 200000, 200000);
  r.rate_history = {{t0 - 1s, 100000}};
  r.last_update = t0 - 500ms;
  bwe_update(r, t0, true, 0);
  EXPECT_NEAR(r.estimate, 500000 * std::pow(1.15, 0.5), 1e-6);
  // A recent backoff to a target the estimate has nearly regained ends the recovery: nothing grows.
  BweState b = r;
  b.estimate = 500000;
  b.backoff = {t0, 550000};
  bwe_update(b, t0 + 500ms, true, 0);
  EXPECT_EQ(b.estimate, 500000);
}

TEST(BweUpdate, ExactLimitsAreNotCongestion) {
  struct Case {
    double loss, delay;
    bool decreases;
  } cases[] = {{0.1, 0, false}, {0.11, 0, true}, {0, 12, false}, {0, 12.5, true}};
  for (const auto& c : cases) {
    BweState s = BweState::with_initial(4000000);
    set_rates(s, t0, 4000000, 4000000, 4000000);
    s.loss = c.loss;
    bwe_update(s, t0, true, c.delay);
    EXPECT_EQ(s.estimate < 4000000, c.decreases) << c.loss << " " << c.delay;
    EXPECT_EQ(s.last_decrease.has_value(), c.decreases);
  }
  // Loss alone with a low delay: × 0.7.
  BweState s = BweState::with_initial(4000000);
  set_rates(s, t0, 4000000, 4000000, 4000000);
  s.loss = 0.2;
  bwe_update(s, t0, true, 0);
  EXPECT_DOUBLE_EQ(s.estimate, 2800000);
}

TEST(BweUpdate, StaysWithinBounds) {
  BweState low = BweState::with_initial(320000);
  set_rates(low, t0, 320000, 320000, 320000);
  low.loss = 0.5;
  bwe_update(low, t0, true, 0);
  EXPECT_EQ(low.estimate, 300000);

  BweState high = BweState::with_initial(19900000);
  set_rates(high, t0, 19900000, 19900000, 19900000);
  high.last_update = t0 - 1s;
  bwe_update(high, t0, true, 0);
  EXPECT_EQ(high.estimate, 20000000);
}

TEST(BweUpdate, DelayDecreasesSkipOvershootsAndResetTheReferenceAfterThreeUndrained) {
  // 100 ms of queue: β = 0.85. 4 Mbit/s sent, 3.2 received: the first decrease goes to 0.85 × 3.2 Mbit/s.
  BweState s = BweState::with_initial(4000000);
  s.recent_delay.push(t0, 140);
  s.base_delay.push(t0, 40);
  set_rates(s, t0, 4000000, 3200000, 3200000);
  bwe_update(s, t0, true, 100);
  EXPECT_DOUBLE_EQ(s.estimate, 2720000);
  ASSERT_TRUE(s.backoff);
  EXPECT_DOUBLE_EQ(s.backoff->second, 3200000);

  // Within the hold nothing happens.
  bwe_update(s, t0 + 400ms, true, 100);
  EXPECT_DOUBLE_EQ(s.estimate, 2720000);
  // Sending 4 Mbit/s, above 1.1 × the estimate: two decreases are skipped, the third is taken.
  bwe_update(s, t0 + 1000ms, true, 100);
  bwe_update(s, t0 + 1600ms, true, 100);
  EXPECT_EQ(s.overshoot_count, 2u);
  EXPECT_DOUBLE_EQ(s.estimate, 2720000);
  bwe_update(s, t0 + 2200ms, true, 100);
  EXPECT_EQ(s.overshoot_count, 0u);
  const double target = std::min(std::max(3200000.0, 0.75 * 2720000), 2720000.0);
  EXPECT_DOUBLE_EQ(s.estimate, 0.85 * target);  // nothing was expected to drain while sending above the backoff

  // Now sending under a third of the backoff target (and below 1.1 × the estimate): the queue should drain, and it
  // does not. Two decreases of 0.85 × target, then the delay reference is reset.
  TimePoint at = t0 + 2200ms;
  for (int round = 1; round <= 2; ++round) {
    at += 600ms;
    const double e = s.estimate;
    set_rates(s, at, 1000000, 1000000, 1000000);
    bwe_update(s, at, true, 100);
    EXPECT_EQ(s.drain_count, static_cast<std::uint32_t>(round));
    EXPECT_DOUBLE_EQ(s.estimate, 0.85 * std::min(std::max(1000000.0, 0.75 * e), e));
  }
  at += 600ms;
  const double e = s.estimate;
  bwe_update(s, at, true, 100);
  EXPECT_DOUBLE_EQ(s.estimate, e);
  EXPECT_EQ(s.drain_count, 0u);
  EXPECT_FALSE(s.last_decrease);
  EXPECT_FALSE(s.backoff);
  EXPECT_EQ(s.queue_delay_ms, 0);
  EXPECT_EQ(s.base_delay.min(), 140);  // seeded from the short window

  // Until a new sample comes, the step reads no queuing delay: not congested.
  at += 100ms;
  bwe_update(s, at, false, 0);
  EXPECT_FALSE(s.last_decrease);
  EXPECT_EQ(s.queue_delay_ms, 0);
}

TEST(BweUpdate, AQueueThatDrainsAsExpectedHoldsTheEstimate) {
  BweState s = BweState::with_initial(4000000);
  set_rates(s, t0, 4000000, 3200000, 3200000);
  bwe_update(s, t0, true, 100);
  const double e = s.estimate;
  // 90 % of the backoff target sent for 0.6 s: 60 ms of queue expected to go, so from a peak of 100 ms it must
  // fall to 76 ms; it fell to 20 ms (still congested).
  set_rates(s, t0 + 600ms, 2880000, 2880000, 2880000);
  bwe_update(s, t0 + 600ms, true, 20);
  EXPECT_DOUBLE_EQ(s.estimate, e);
  EXPECT_EQ(s.drain_count, 0u);
  ASSERT_TRUE(s.last_decrease);
  EXPECT_EQ(s.last_decrease->first, t0 + 600ms);
}

TEST(FeedbackStep, QueueDelayComesFromTheShortAndLongMinima) {
  BweState s = BweState::with_initial(1000000);
  // Arrivals 20 ms after sending, then 70 ms after: 50 ms of queue.
  feedback_step(s, t0 + 100ms, burst(0, 10, t0));
  EXPECT_EQ(s.queue_delay_ms, 0);
  std::vector<PacketResult> slow;
  for (std::uint16_t i = 0; i < 10; ++i) {
    const TimePoint sent = t0 + 300ms + std::chrono::milliseconds(i);
    slow.push_back(got(static_cast<std::uint16_t>(100 + i), sent, sent + 70ms));
  }
  feedback_step(s, t0 + 400ms, slow);
  EXPECT_NEAR(s.queue_delay_ms, 50, 1e-6);
  EXPECT_EQ(s.last_feedback, t0 + 400ms);
  EXPECT_EQ(s.last_update, t0 + 400ms);
}

}  // namespace
}  // namespace pontra::media
