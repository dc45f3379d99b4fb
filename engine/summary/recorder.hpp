#pragma once

// The record a host session keeps of what happened and of how its media behaved, and the session summary built
// from it at the end.
//
// - The timeline: time-stamped events, each a JSON object {"t_s": seconds since the start with one decimal,
//   "kind": ..., the members of the event's data}; events that happen now are also queued for the journal.
// - The route: the last connection route record; a change after the first one is a "route" event.
// - The stream description and the media samples: a raw sample every five seconds, collected into windows of
//   `window_size` samples; each closed window is one point per measure. Past 720 points every list is thinned to
//   half and the window size doubles, so a long session stays bounded.
//
// Owned and used by the session's main loop alone, without a lock. Times come from the clock given at creation
// (monotonic for offsets and sampling, wall time for the start stamp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/clock.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::summary {

// The measures of a sample, in this order.
inline constexpr std::size_t measure_count = 6;
inline constexpr std::array<std::string_view, measure_count> measure_names{"fps",      "kbps", "rtt_ms",
                                                                           "loss_pct", "w",    "h"};
// How many raw seconds one raw sample stands for.
inline constexpr std::uint64_t sample_period_s = 5;
// The most points a sample list holds after a sample is closed.
inline constexpr std::size_t max_points = 720;

// One value per measure; absent when the statistics record had none.
using Sample = std::array<std::optional<double>, measure_count>;

// What the encoder produces from what it captures.
struct StreamDescription {
  std::string mode;
  std::string encoder;
  std::uint64_t w = 0;
  std::uint64_t h = 0;
  std::uint64_t src_w = 0;
  std::uint64_t src_h = 0;
  bool operator==(const StreamDescription&) const = default;
};

// An event not yet written to the session journal: its kind and its data as given.
struct PendingEvent {
  std::string kind;
  json::Value data;
};

class SummaryRecorder {
 public:
  // Reads the monotonic clock, then the wall clock, as the session's start. `clock` must outlive the recorder.
  explicit SummaryRecorder(const util::Clock& clock);

  // Records an event that happens now and queues it for the journal. The data's members join the entry (a member
  // "t_s" or "kind" replaces the entry's own); data that is not an object adds nothing to the entry.
  void timeline_event(std::string_view kind, json::Value data);
  // Records an event that happened at `at_ms` (wall clock, milliseconds since the Unix epoch; before the start
  // counts as the start). The entry lands after every entry with the same or a smaller offset and before every
  // larger one. Not queued for the journal.
  void timeline_event_at(std::uint64_t at_ms, std::string_view kind, json::Value data);
  // Stores the current connection route; a change after the first route records a "route" event. Null and the
  // stored route again change nothing.
  void route_entry(json::Value route);
  // The events not yet journalled, in order; the list is left empty.
  std::vector<PendingEvent> take_pending();

  // Takes one fresh media statistics record with the captured picture size: records a "stream" event when the
  // stream description changes (not while nothing is encoded, w 0), and a raw sample at most every five seconds.
  void media_stats_entry(const json::Value& stats, std::uint32_t src_w, std::uint32_t src_h);
  // Closes the open sample window into one point per measure; nothing when it is empty.
  void summary_take_sample();
  // The session summary record; closes a partly filled window first. The recorder stays usable.
  json::Value session_summary(std::string_view session_id);

  // The timeline in its order: entry `i`, and a copy of the whole list.
  std::size_t timeline_size() const noexcept { return order_.size(); }
  const json::Value& timeline_entry(std::size_t i) const { return entries_.at(order_.at(i).index); }
  json::Array timeline() const;
  const json::Value& route() const noexcept { return route_; }
  const std::optional<StreamDescription>& stream() const noexcept { return stream_; }
  const std::vector<double>& times() const noexcept { return times_; }
  const std::vector<std::optional<double>>& series(std::size_t measure) const { return series_.at(measure); }
  std::size_t window_fill() const noexcept { return window_.size(); }
  std::size_t window_size() const noexcept { return window_size_; }
  std::uint64_t started_ms() const noexcept { return started_ms_; }

 private:
  double offset_now() const;
  void add_entry(double t_s, std::string_view kind, json::Value data, bool stamped);

  const util::Clock& clock_;
  std::vector<double> times_;
  std::array<std::vector<std::optional<double>>, measure_count> series_;
  std::vector<Sample> window_;
  // Timeline entries are stored as recorded and never move; the timeline order is a list of their indices with
  // the ordering key of each ("t_s" by total order), so placing an entry shifts only small plain values.
  struct Slot {
    std::int64_t key;
    std::size_t index;
  };
  std::vector<json::Value> entries_;
  std::vector<Slot> order_;
  // How many leading slots are known to be in order; all of them unless an entry was appended with a key below
  // its predecessor's. The next stamped event then sorts the rest and merges it in.
  std::size_t sorted_prefix_ = 0;
  std::vector<PendingEvent> pending_;
  std::optional<StreamDescription> stream_;
  util::Clock::time_point started_;
  std::optional<util::Clock::time_point> last_sample_;
  json::Value route_;
  std::uint64_t started_ms_ = 0;
  std::size_t window_size_ = 1;
  double window_t_ = 0.0;
};

}  // namespace pontra::summary
