#include "engine/summary/recorder.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "engine/util/number.hpp"

namespace pontra::summary {
namespace {

using std::chrono::duration_cast;

// Members in ascending byte order of their names, the order engine-built objects keep.
void sort_members(json::Object& o) {
  std::ranges::stable_sort(o, [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
}

// The ordering key of a timeline entry: its numeric "t_s", 0 when it has none.
std::int64_t entry_key(const json::Value& entry) {
  const json::Value* t = entry.find("t_s");
  double v = 0.0;
  if (t != nullptr && t->is_number()) v = t->as_f64().value_or(0.0);
  return util::total_order_key(v);
}

std::optional<double> number_of(const json::Value& stats, std::string_view key) {
  const json::Value* v = stats.find(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->as_f64();
}

std::uint64_t u64_of(const json::Value& stats, std::string_view key) {
  const auto v = number_of(stats, key);
  return v ? util::saturate_u64(*v) : 0;
}

std::string text_of(const json::Value& stats, std::string_view key) {
  const json::Value* v = stats.find(key);
  const std::string* s = v != nullptr ? v->if_string() : nullptr;
  return s != nullptr ? *s : std::string();
}

// The mean of the present values, one decimal; absent when none is present.
template <class Range>
std::optional<double> mean_of_present(const Range& values) {
  double sum = 0.0;
  std::size_t n = 0;
  for (const std::optional<double>& v : values) {
    if (v) {
      sum += *v;
      ++n;
    }
  }
  if (n == 0) return std::nullopt;
  return util::round1(sum / static_cast<double>(n));
}

json::Value optional_number(const std::optional<double>& v) { return v ? json::Value(*v) : json::Value(); }

// {"avg", "max", "min", "p95"} over the present points, or null when there is none.
json::Value stats_of(const std::vector<std::optional<double>>& points) {
  std::vector<double> present;
  present.reserve(points.size());
  for (const auto& p : points) {
    if (p) present.push_back(*p);
  }
  if (present.empty()) return json::Value();
  std::ranges::sort(present, {}, util::total_order_key);
  double sum = 0.0;
  for (double v : present) sum += v;
  const std::size_t n = present.size();
  // Nearest rank: the k-th smallest with k = ceil(0.95 n), in integers so that no rounding shifts the rank.
  const std::size_t k = std::clamp<std::size_t>((95 * n + 99) / 100, 1, n);
  json::Object o;
  o.emplace_back("avg", util::round1(sum / static_cast<double>(n)));
  o.emplace_back("max", util::round1(present.back()));
  o.emplace_back("min", util::round1(present.front()));
  o.emplace_back("p95", util::round1(present[k - 1]));
  return json::Value(std::move(o));
}

}  // namespace

SummaryRecorder::SummaryRecorder(const util::Clock& clock) : clock_(clock), started_(clock.now()) {
  const auto since_epoch = clock.wall().time_since_epoch();
  if (since_epoch.count() > 0) {
    started_ms_ = static_cast<std::uint64_t>(duration_cast<std::chrono::milliseconds>(since_epoch).count());
  }
}

double SummaryRecorder::offset_now() const {
  const auto elapsed = clock_.now() - started_;
  if (elapsed.count() <= 0) return 0.0;
  const auto ns = duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return util::round1(static_cast<double>(ns) / 1e9);
}

void SummaryRecorder::add_entry(double t_s, std::string_view kind, json::Value data, bool stamped) {
  json::Object entry;
  entry.emplace_back("kind", std::string(kind));
  entry.emplace_back("t_s", t_s);
  if (json::Object* members = data.if_object()) {
    for (json::Member& m : *members) {
      auto same = std::ranges::find(entry, m.key, &json::Member::key);
      if (same != entry.end()) {
        same->value = std::move(m.value);
      } else {
        entry.emplace_back(std::move(m.key), std::move(m.value));
      }
    }
    sort_members(entry);
  }
  json::Value value(std::move(entry));
  const std::int64_t key = entry_key(value);
  const Slot slot{key, entries_.size()};
  entries_.push_back(std::move(value));
  const bool sorted = sorted_prefix_ == order_.size();

  if (!stamped) {
    // A "now" event is appended as it comes; the list is out of order from here when its key is below the last.
    order_.push_back(slot);
    if (sorted && (order_.size() == 1 || key >= order_[order_.size() - 2].key)) sorted_prefix_ = order_.size();
    return;
  }
  if (sorted) {
    // In a sorted list, inserting after the last slot with the same or a smaller key is what a stable sort of the
    // appended list gives.
    order_.insert(std::ranges::upper_bound(order_, key, {}, &Slot::key), slot);
  } else {
    // A stable sort of the whole list: the out-of-order tail sorted on its own, then merged after equal keys of
    // the sorted prefix.
    order_.push_back(slot);
    const auto mid = order_.begin() + static_cast<std::ptrdiff_t>(sorted_prefix_);
    std::stable_sort(mid, order_.end(), [](const Slot& a, const Slot& b) { return a.key < b.key; });
    std::inplace_merge(order_.begin(), mid, order_.end(), [](const Slot& a, const Slot& b) { return a.key < b.key; });
  }
  sorted_prefix_ = order_.size();
}

json::Array SummaryRecorder::timeline() const {
  json::Array out;
  out.reserve(order_.size());
  for (const Slot& slot : order_) out.push_back(entries_[slot.index]);
  return out;
}

void SummaryRecorder::timeline_event(std::string_view kind, json::Value data) {
  pending_.push_back(PendingEvent{std::string(kind), data});
  add_entry(offset_now(), kind, std::move(data), false);
}

void SummaryRecorder::timeline_event_at(std::uint64_t at_ms, std::string_view kind, json::Value data) {
  const std::uint64_t d = at_ms >= started_ms_ ? at_ms - started_ms_ : 0;
  const double t_s = std::round(static_cast<double>(d) / 100.0) / 10.0;
  add_entry(t_s, kind, std::move(data), true);
}

void SummaryRecorder::route_entry(json::Value route) {
  if (route.is_null() || route == route_) return;
  if (!route_.is_null()) timeline_event("route", route);
  route_ = std::move(route);
}

std::vector<PendingEvent> SummaryRecorder::take_pending() { return std::exchange(pending_, {}); }

void SummaryRecorder::media_stats_entry(const json::Value& stats, std::uint32_t src_w, std::uint32_t src_h) {
  StreamDescription desc{
      text_of(stats, "mode"), text_of(stats, "encoder"), u64_of(stats, "w"), u64_of(stats, "h"), src_w, src_h};
  if (!stream_ || *stream_ != desc) {
    if (desc.w != 0) {
      json::Object data;
      data.emplace_back("encoder", desc.encoder);
      data.emplace_back("h", desc.h);
      data.emplace_back("mode", desc.mode);
      data.emplace_back("src_h", desc.src_h);
      data.emplace_back("src_w", desc.src_w);
      data.emplace_back("w", desc.w);
      timeline_event("stream", json::Value(std::move(data)));
    }
    stream_ = desc;
  }

  const auto now = clock_.now();
  if (last_sample_) {
    if (now < *last_sample_) return;
    if (duration_cast<std::chrono::seconds>(now - *last_sample_).count() <= 4) return;
  }
  last_sample_ = now;

  Sample sample;
  sample[0] = number_of(stats, "fps");
  if (const auto bitrate = number_of(stats, "bitrate")) sample[1] = std::round(*bitrate / 1000.0);
  sample[2] = number_of(stats, "rtt_ms");
  if (const auto loss = number_of(stats, "loss")) sample[3] = std::round(*loss * 1000.0) / 10.0;
  sample[4] = static_cast<double>(desc.w);
  sample[5] = static_cast<double>(desc.h);

  if (window_.empty()) window_t_ = offset_now();
  window_.push_back(sample);
  if (window_.size() >= window_size_) summary_take_sample();
}

void SummaryRecorder::summary_take_sample() {
  if (window_.empty()) return;
  times_.push_back(window_t_);
  for (std::size_t m = 0; m < measure_count; ++m) {
    std::vector<std::optional<double>> column;
    column.reserve(window_.size());
    for (const Sample& s : window_) column.push_back(s[m]);
    series_[m].push_back(mean_of_present(column));
  }
  window_.clear();
  if (times_.size() <= max_points) return;

  std::vector<double> times;
  times.reserve(times_.size() / 2 + 1);
  for (std::size_t i = 0; i < times_.size(); i += 2) times.push_back(times_[i]);
  times_ = std::move(times);
  for (auto& list : series_) {
    std::vector<std::optional<double>> thinned;
    thinned.reserve(list.size() / 2 + 1);
    for (std::size_t i = 0; i < list.size(); i += 2) {
      if (i + 1 < list.size()) {
        thinned.push_back(mean_of_present(std::array{list[i], list[i + 1]}));
      } else {
        thinned.push_back(list[i]);
      }
    }
    list = std::move(thinned);
  }
  window_size_ *= 2;
}

json::Value SummaryRecorder::session_summary(std::string_view session_id) {
  summary_take_sample();

  json::Object samples;
  for (std::size_t m = 0; m < measure_count; ++m) {
    json::Array points;
    points.reserve(series_[m].size());
    for (const auto& p : series_[m]) points.push_back(optional_number(p));
    samples.emplace_back(std::string(measure_names[m]), json::Value(std::move(points)));
  }
  json::Array times(times_.begin(), times_.end());
  samples.emplace_back("t", json::Value(std::move(times)));
  sort_members(samples);

  json::Object stats;
  for (std::size_t m = 0; m < 4; ++m) stats.emplace_back(std::string(measure_names[m]), stats_of(series_[m]));
  sort_members(stats);

  json::Object o;
  o.emplace_back("duration_s", offset_now());
  o.emplace_back("events", json::Value(timeline()));
  o.emplace_back("route", route_);
  o.emplace_back("sample_every_s", static_cast<std::uint64_t>(window_size_) * sample_period_s);
  o.emplace_back("samples", json::Value(std::move(samples)));
  o.emplace_back("session", std::string(session_id));
  o.emplace_back("started_at", started_ms_ / 1000);
  o.emplace_back("stats", json::Value(std::move(stats)));
  o.emplace_back("t", "session_summary");
  o.emplace_back("v", 1);
  return json::Value(std::move(o));
}

}  // namespace pontra::summary
