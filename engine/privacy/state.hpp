#pragma once

// What the privacy threads share process-wide: the focused password fields, the sightings of sensitive windows,
// each display's published masks, the count of masked capture streams that keeps the privacy watcher thread
// alive, and the protected-screen counter that turns every masked frame black.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/privacy/geometry.hpp"
#include "engine/privacy/records.hpp"
#include "engine/util/clock.hpp"

namespace pontra::privacy {

using Instant = util::Clock::time_point;

// One focused password field in screen pixels; window 0 when it belongs to no known window.
struct FieldRect {
  double x = 0, y = 0, w = 0, h = 0;
  std::uint64_t window = 0;
  bool operator==(const FieldRect&) const = default;
};

// A display's masks of its last processed frame, as fractions of the frame rounded to 4 decimals, with their
// annotations: one entry per rectangle in each list.
struct DisplayMasks {
  std::vector<Rect> rects;
  std::vector<std::uint8_t> manual;
  std::vector<std::uint64_t> content_ids;
  std::vector<std::uint64_t> window_ids;
  std::vector<std::string> labels;
  std::vector<std::uint8_t> finance;
  bool finance_on_top = false;
  bool finance_masked = false;
};

inline constexpr std::size_t kSightingRing = 32;
inline constexpr auto kFieldLifetime = std::chrono::milliseconds(1500);
inline constexpr auto kSightingInterval = std::chrono::seconds(10);

class PrivacyState {
 public:
  // Replaces the focused fields and notes the time; wakes the repaint threads when the list changed (a NaN never
  // equals anything).
  void focus_update(std::vector<FieldRect> fields, Instant now);
  // The fields while their last report is less than 1.5 s old; empty otherwise.
  std::vector<FieldRect> focus_fields(Instant now) const;
  // Records a first sighting of `label` unless one was recorded less than 10 s ago.
  void record_sighting(const std::string& label, Instant now);
  void publish(std::uint32_t key, DisplayMasks masks);
  // The display's published masks with the sightings newer than `since` (none without a number).
  PrivacyView report(std::uint32_t key, std::optional<std::uint64_t> since) const;

 private:
  struct Sighting {
    std::uint64_t sequence;
    std::string label;
  };
  mutable std::mutex mu_;
  std::deque<Sighting> ring_;
  std::vector<FieldRect> fields_;
  std::optional<Instant> focus_updated_;
  std::unordered_map<std::string, Instant> sighting_times_;
  std::map<std::uint32_t, DisplayMasks> published_;
  std::uint64_t last_sequence_ = 0;
};

// The process's privacy state.
PrivacyState& privacy_state();

void privacy_focus_update(std::vector<FieldRect> fields, Instant now);
std::vector<FieldRect> focus_fields_snapshot(Instant now);
// The platform operation: the published masks of `display` and the sightings after `since`.
PrivacyView privacy_display_report(std::uint32_t display, std::optional<std::uint64_t> since);

// How the privacy watcher thread "krv-privacy" runs. `field` answers the focused password field (none without
// one; unset, no field is ever asked for: the Linux platform sets the accessibility listener's extents query);
// under Wayland no field is asked for.
struct WatchOptions {
  const util::Clock* clock = &util::system_clock();
  std::chrono::nanoseconds period = std::chrono::milliseconds(150);
  std::function<std::optional<Rect>()> field;
  std::function<bool()> wayland;
};

// A masked capture stream's share of the watcher: counted while some holder keeps it.
class PrivacyUserGuard {
 public:
  PrivacyUserGuard() = default;
  ~PrivacyUserGuard();
  PrivacyUserGuard(const PrivacyUserGuard&) = delete;
  PrivacyUserGuard& operator=(const PrivacyUserGuard&) = delete;
};

// Counts one more privacy user and starts the watcher thread unless one runs; answers the user's guard.
std::shared_ptr<PrivacyUserGuard> privacy_watch_start(const WatchOptions& options = {});
std::uint64_t privacy_users();
bool privacy_watcher_running();

// The protected-screen counter: on adds one, off takes one away but never below 0.
void screen_guard_set(bool on);
bool screen_guard_active();
std::uint64_t screen_guard_count();

}  // namespace pontra::privacy
