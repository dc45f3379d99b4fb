#pragma once

// The drawing overlays' store: per overlay label the strokes parked until its page reports ready, and the time of
// its last stroke, so that an idle overlay can close. The host-event bridge writes it; the overlay page's
// commands `ink_ready` and `ink_idle` read it. Times are monotonic and passed in by the caller.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/util/clock.hpp"
#include "shell/core/app_state.hpp"

namespace pontra::commands {

class Registry;

// One stroke as an overlay page receives it. "vp" is the part of the drawing space that the overlay's monitor
// covers: offset and scale as fractions; a value that is not finite is written as null.
struct InkStroke {
  std::string session;
  std::string name;
  std::uint32_t id = 0;
  std::vector<std::pair<double, double>> pts;
  std::array<double, 4> vp{0, 0, 1, 1};
};

std::string ink_stroke_json(const InkStroke& stroke);

class InkWindows {
 public:
  using time_point = util::Clock::time_point;
  static constexpr std::size_t kMaxQueued = 200;
  static constexpr std::chrono::seconds kIdleAfter{5};

  // One stroke for the overlay `label`: its entry is made when missing and its last time set to `now`. While the
  // page has not reported ready the stroke is parked (dropped beyond 200) and nothing is returned; once it has,
  // the stroke comes back for the caller to deliver.
  std::optional<InkStroke> note_stroke(const std::string& label, InkStroke stroke, time_point now);
  // The overlay could not be made: its entry and parked strokes go.
  void remove(std::string_view label);
  // The parked strokes in arrival order, once; the page counts as ready afterwards.
  std::vector<InkStroke> take_ready(std::string_view label);
  // When the overlay's last stroke is at least 5 s old at `now`: removes the entry and calls `destroy` while the
  // store is still locked, so that no stroke lands between the two. Whether it did.
  bool close_if_idle(std::string_view label, time_point now, const std::function<void()>& destroy);
  bool contains(std::string_view label) const;

 private:
  struct Entry {
    std::optional<std::vector<InkStroke>> queue{std::in_place};
    time_point last{};
  };
  mutable std::mutex mu_;
  app::KeyedMap<Entry> entries_;
};

// The process's store.
InkWindows& ink_windows();

// `ink_ready` and `ink_idle`.
void register_ink_commands(Registry& reg);

}  // namespace pontra::commands
