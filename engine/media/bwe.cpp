#include "engine/media/bwe.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace pontra::media {
namespace {

using namespace std::chrono_literals;

constexpr auto kRateWindow = 500ms;
constexpr auto kLossWindow = 1s;
constexpr auto kRateHistory = 30s;
constexpr auto kBackoffMemory = 30s;
constexpr auto kFreshFor = 3s;
constexpr std::size_t kMaxRanges = 64;
constexpr std::size_t kMaxSeenKeys = 8192;

double ms_of(TimePoint t) { return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count(); }
// A duration in ms; negative where the order of the instants says so.
double signed_ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double ms(Duration d) { return std::max(0.0, signed_ms(d)); }
double secs(Duration d) { return ms(d) / 1000.0; }

template <class Queue>
double rate_of(const Queue& q) {
  std::uint64_t bytes = 0;
  for (const auto& e : q) bytes += e.second;
  return 16.0 * static_cast<double>(bytes);  // bits over the 500 ms window, per second
}

bool in_ranges(const BweState& s, std::uint16_t tw) {
  return std::any_of(s.feedback_ranges.begin(), s.feedback_ranges.end(),
                     [tw](const auto& r) { return static_cast<std::uint16_t>(tw - r.first) < r.second; });
}

double clamp_estimate(double v) { return std::min(kMaxEstimate, std::max(kMinEstimate, v)); }

}  // namespace

void MinWindow::push(TimePoint now, double value) {
  while (!entries_.empty() && entries_.back().second >= value) entries_.pop_back();
  entries_.emplace_back(now, value);
  expire(now);
}

void MinWindow::expire(TimePoint now) {
  while (!entries_.empty() && now - entries_.front().first > span_) entries_.pop_front();
}

std::optional<double> MinWindow::min() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.front().second;
}

BweState BweState::with_initial(double initial) {
  BweState s;
  s.estimate = initial;
  s.initial_rate = initial;
  return s;
}

DelayLimits delay_limits(const BweState& s) {
  DelayLimits l{12, 400};
  if (auto r = s.rtt_long.min()) {
    l.threshold_ms = std::min(60.0, std::max(12.0, 0.12 * *r));
    l.hold_ms = *r + 300;
  }
  l.hold_ms = std::max(l.hold_ms, 500.0);
  return l;
}

double target_cap(const BweState& s) {
  double cap = 2.5 * s.estimate;
  if (s.loss < 0.1 && s.queue_delay_ms < 80) cap = std::max(cap, 1500000.0);
  return cap;
}

void feedback_step(BweState& s, TimePoint now, std::span<const PacketResult> results) {
  if (results.empty()) return;
  s.last_feedback = now;
  std::optional<double> min_delay;
  std::optional<TimePoint> newest_send;
  std::size_t received = 0;

  for (const PacketResult& r : results) {
    s.sent.emplace_back(r.sent_at, r.size_bytes);
    bool for_delay = false;
    const std::pair<std::uint32_t, std::uint16_t> key{r.ssrc, r.rtp_seq};
    if (s.seen_set.contains(key)) {
      // A repeat report: its fate was counted for loss already.
      if (r.received) {
        s.accounted.emplace_back(r.sent_at, r.size_bytes);
        for_delay = true;
      }
    } else {
      s.seen_set.insert(key);
      s.seen_keys.push_back(key);
      if (s.seen_keys.size() > kMaxSeenKeys) {
        s.seen_set.erase(s.seen_keys.front());
        s.seen_keys.pop_front();
      }
      if (r.received) {
        s.loss_samples.emplace_back(now, true);
        s.accounted.emplace_back(r.sent_at, r.size_bytes);
        for_delay = true;
      } else if (r.has_tw_seq && in_ranges(s, r.tw_seq)) {
        s.loss_samples.emplace_back(now, false);
        s.accounted.emplace_back(r.sent_at, r.size_bytes);
      }
      // Otherwise the packet's fate is still open.
    }
    if (!for_delay || !r.arrival) continue;
    if (!s.send_base) s.send_base = r.sent_at;
    const double offset = signed_ms(r.sent_at - *s.send_base);
    const double arrival = ms_of(*r.arrival);
    const double sample = arrival - offset;
    min_delay = min_delay ? std::min(*min_delay, sample) : sample;
    newest_send = newest_send ? std::max(*newest_send, r.sent_at) : r.sent_at;
    if (!s.first_arrival_ms) s.first_arrival_ms = arrival;
    s.arrived.emplace_back(arrival, r.size_bytes);
    ++received;
  }

  const TimePoint newest = s.sent.back().first;
  while (!s.sent.empty() && newest - s.sent.front().first > kRateWindow) s.sent.pop_front();
  while (!s.accounted.empty() && newest - s.accounted.front().first > kRateWindow) s.accounted.pop_front();
  if (!s.arrived.empty()) {
    const double a = s.arrived.back().first;
    while (!s.arrived.empty() && (s.arrived.front().first > a + 60000 || a - s.arrived.front().first > 500))
      s.arrived.pop_front();
  }
  while (!s.loss_samples.empty() && now - s.loss_samples.front().first > kLossWindow) s.loss_samples.pop_front();
  const auto lost =
      std::count_if(s.loss_samples.begin(), s.loss_samples.end(), [](const auto& e) { return !e.second; });
  s.loss = s.loss_samples.empty() ? 0.0 : static_cast<double>(lost) / static_cast<double>(s.loss_samples.size());

  if (!min_delay) {
    bwe_update(s, now, false, 0);
    return;
  }
  const double rtt = ms(now - *newest_send);
  s.rtt_long.push(now, rtt);
  if (received > 3 || s.sent.size() > 9)
    s.rtt_short.push(now, rtt);
  else
    s.rtt_short.expire(now);
  s.base_delay.push(now, *min_delay);
  s.recent_delay.push(now, *min_delay);
  s.queue_delay_ms = std::max(*s.recent_delay.min() - *s.base_delay.min(), 0.0);
  bwe_update(s, now, true, s.queue_delay_ms);
}

void bwe_update(BweState& s, TimePoint now, bool has_sample, double sample_delay_ms) {
  const double dt = s.last_update ? std::min(0.5, secs(now - *s.last_update)) : 0.1;
  s.last_update = now;

  const double sent_rate = rate_of(s.sent);
  const double recv_rate = rate_of(s.arrived);
  const double accounted_rate = rate_of(s.accounted);
  const DelayLimits limits = delay_limits(s);
  const bool warm = s.first_arrival_ms && !s.arrived.empty() && s.arrived.back().first - *s.first_arrival_ms >= 500;

  if (sent_rate >= 0.3 * s.estimate) {
    s.loaded = true;
    if (warm) s.rate_history.emplace_back(now, recv_rate);
  }
  while (!s.rate_history.empty() && now - s.rate_history.front().first > kRateHistory) s.rate_history.pop_front();
  if (s.backoff) {
    if (now - s.backoff->first > kBackoffMemory || s.estimate > 1.1 * s.backoff->second) s.backoff.reset();
  }

  const double qd = has_sample ? sample_delay_ms : s.queue_delay_ms;
  if (s.last_decrease) s.last_decrease->second = std::max(s.last_decrease->second, qd);
  const bool hold_ok = !s.last_decrease || ms(now - s.last_decrease->first) >= limits.hold_ms;
  const bool congested = qd > limits.threshold_ms || s.loss > 0.1;
  const bool limited = sent_rate < 0.3 * s.estimate;

  std::pair<TimePoint, double> ep{now, qd};
  if (limited && congested) {
    if (!s.episode_start) s.episode_start = ep;
    ep = *s.episode_start;
  } else {
    s.episode_start.reset();
  }
  const double e = secs(now - ep.first);
  const bool overuse = limited && congested && warm && accounted_rate > 0 &&
                       (recv_rate < 0.9 * accounted_rate || (e >= 1 && qd - ep.second >= 25 * e));
  if (overuse) {
    if (!s.overuse_since) s.overuse_since = now;
  } else {
    s.overuse_since.reset();
  }

  const double before = s.estimate;
  const bool loss_only = s.loss > 0.1 && qd <= limits.threshold_ms;
  if (limited && congested) {
    if (hold_ok && s.overuse_since && now - *s.overuse_since >= 1s) {
      if (loss_only)
        s.estimate *= 0.7;
      else if (!s.last_decrease)
        s.estimate = std::min(std::max(recv_rate, 0.75 * s.estimate), s.estimate);
      else
        s.estimate *= 0.85;
      s.overshoot_count = 0;
      s.last_decrease = {now, qd};
      s.episode_start = {now, qd};
    }
  } else if (congested) {
    if (hold_ok) {
      if (loss_only) {
        s.estimate *= 0.7;
        s.last_decrease = {now, qd};
      } else {
        const double target = std::min(std::max(recv_rate, 0.75 * s.estimate), s.estimate);
        const double beta = std::min(0.85, std::max(0.5, 1 - qd / 1000));
        if (!s.last_decrease) {
          s.backoff = {now, target};
          s.estimate = beta * target;
          s.overshoot_count = 0;
          s.last_decrease = {now, qd};
        } else if (sent_rate > 1.1 * s.estimate && s.overshoot_count < 2) {
          ++s.overshoot_count;
          s.last_decrease = {now, qd};
        } else {
          s.overshoot_count = 0;
          const double ref = std::max(s.backoff ? s.backoff->second : s.estimate, 1.0);
          const double shortfall = std::max((ref - sent_rate) / ref, 0.0);
          const double drain = shortfall * secs(now - s.last_decrease->first) * 1000;
          if (drain < 20) {
            s.estimate = beta * target;
          } else if (qd <= s.last_decrease->second - 0.4 * drain) {
            s.drain_count = 0;  // the queue drained as expected
          } else if (recv_rate < 0.9 * accounted_rate) {
            s.estimate = beta * target;
          } else if (++s.drain_count <= 2) {
            s.estimate = 0.85 * target;
          } else {
            // The queue keeps not draining: the delay reference itself is off. Start it again from now.
            s.base_delay.clear();
            if (auto recent = s.recent_delay.min()) s.base_delay.push(now, *recent);
            s.queue_delay_ms = 0;
            s.drain_count = 0;
            s.last_decrease.reset();
            s.backoff.reset();
            return;
          }
          s.last_decrease = {now, qd};
        }
      }
    }
  } else {
    if (qd < 0.5 * limits.threshold_ms) {
      s.drain_count = 0;
      s.last_decrease.reset();
    }
    bool recovery = false;
    if (recv_rate >= 0.85 * sent_rate && sent_rate > 15000 && std::min(0.5 * s.initial_rate, 2500000.0) > s.estimate)
      recovery = !s.backoff || 0.85 * s.backoff->second > s.estimate;
    if (qd < 0.5 * limits.threshold_ms && s.loss < 0.02 && (sent_rate >= 0.7 * s.estimate || recovery)) {
      const double base = s.backoff && s.estimate >= 0.9 * s.backoff->second ? 1.03 : 1.15;
      s.estimate *= std::pow(base, dt);
    }
    if (!s.rate_history.empty()) {
      double m = 0;
      for (const auto& [t, r] : s.rate_history) m = std::max(m, r);
      if (s.estimate > before && m > 0 && !recovery) s.estimate = std::min(s.estimate, std::max(1.5 * m, before));
    }
  }
  s.estimate = clamp_estimate(s.estimate);
}

double initial_rate(std::uint32_t width, std::uint32_t height) {
  return std::min(16000000.0, std::max(6000000.0, 3.5 * width * height));
}

double initial_rate() { return initial_rate(1920, 1080); }

struct SharedBwe::Shared {
  mutable std::mutex mu;
  BweState state;
  const util::Clock* clock;
};

SharedBwe SharedBwe::create(double initial, const util::Clock& clock) {
  auto shared = std::make_shared<Shared>();
  shared->state = BweState::with_initial(initial);
  shared->clock = &clock;
  return SharedBwe(std::move(shared));
}

BweSnapshot SharedBwe::snapshot() const {
  std::lock_guard lock(shared_->mu);
  const BweState& s = shared_->state;
  return BweSnapshot{s.rtt_short.min(), s.estimate, s.loss};
}

bool SharedBwe::fresh_at(TimePoint t) const {
  std::lock_guard lock(shared_->mu);
  const auto& last = shared_->state.last_feedback;
  return last && t - *last < kFreshFor;
}

std::pair<bool, double> SharedBwe::estimate_fresh() const {
  const TimePoint now = shared_->clock->now();  // read outside the lock: the clock is another party's
  std::lock_guard lock(shared_->mu);
  const auto& last = shared_->state.last_feedback;
  return {last && now - *last < kFreshFor, shared_->state.estimate};
}

std::pair<bool, double> SharedBwe::estimate() const {
  std::lock_guard lock(shared_->mu);
  return {shared_->state.last_feedback.has_value(), shared_->state.estimate};
}

double SharedBwe::queue_delay_ms() const {
  std::lock_guard lock(shared_->mu);
  return shared_->state.queue_delay_ms;
}

void SharedBwe::set_estimate(double rate) {
  std::lock_guard lock(shared_->mu);
  shared_->state.estimate = clamp_estimate(rate);
}

void SharedBwe::cap_initial() {
  std::lock_guard lock(shared_->mu);
  BweState& s = shared_->state;
  if (!s.loaded) s.estimate = std::min(s.estimate, 3000000.0);
}

double SharedBwe::target_cap() const {
  std::lock_guard lock(shared_->mu);
  return media::target_cap(shared_->state);
}

void SharedBwe::on_feedback(TimePoint now, std::span<const PacketResult> results) {
  std::lock_guard lock(shared_->mu);
  feedback_step(shared_->state, now, results);
}

void SharedBwe::add_feedback_range(std::uint16_t base, std::uint16_t count) {
  std::lock_guard lock(shared_->mu);
  auto& ranges = shared_->state.feedback_ranges;
  if (ranges.size() >= kMaxRanges) ranges.pop_front();
  ranges.emplace_back(base, count);
}

BweState SharedBwe::state() const {
  std::lock_guard lock(shared_->mu);
  return shared_->state;
}

}  // namespace pontra::media
