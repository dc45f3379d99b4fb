#pragma once

// The sensitive-window scan behind every masked frame: which windows must be hidden, what of them is visible,
// where moving and vanished windows were a moment ago, the focused password fields, and the first sightings of
// sensitive windows for the viewer's privacy report.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/capture/x11_windows.hpp"
#include "engine/privacy/geometry.hpp"
#include "engine/privacy/settings.hpp"
#include "engine/privacy/state.hpp"

namespace pontra::privacy {

using capture::WindowInfo;

inline constexpr double kMinMaskSize = 40;
inline constexpr double kMinSightingSize = 50;
inline constexpr auto kTrailLifetime = std::chrono::milliseconds(400);
inline constexpr auto kMovingFor = std::chrono::milliseconds(500);
inline constexpr auto kLinger = std::chrono::milliseconds(300);

// One capture stream's scan state: the results of the last scan and what carries over to the next.
struct MaskScanState {
  struct History {
    Instant since;  // when the mask rectangle last changed
    Rect rect;      // the mask rectangle before widening
    Instant last_seen;
  };
  struct TrailPoint {
    Instant time;
    Rect rect;
  };
  struct Previous {
    Rect rect;
    std::size_t position = 0;
  };
  std::vector<FrameRect> manual_masks;
  std::vector<std::pair<FrameRect, std::uint64_t>> content_masks;
  std::vector<std::pair<FrameRect, std::uint64_t>> window_masks;
  std::vector<FrameRect> finance_masks;
  std::unordered_map<std::uint64_t, History> history;
  std::unordered_map<std::uint64_t, std::vector<TrailPoint>> trails;
  std::unordered_map<std::uint64_t, Previous> previous_windows;
  std::unordered_set<std::string> visible_labels;
  bool finance_on_top = false;
  bool finance_masked = false;
};

// The masks of one frame of `display` (screen pixels) at width × height. Sightings go to `state`.
std::vector<FrameRect> sensitive_windows_scan(MaskScanState& scan, const std::vector<WindowInfo>& windows,
                                              const std::vector<FieldRect>& fields, const PrivacySettings& settings,
                                              const Rect& display, std::uint64_t width, std::uint64_t height,
                                              Instant now, PrivacyState& state = privacy_state());

// The rectangles of the windows above `index` that stood still since the previous scan and were above it there.
std::vector<Rect> occluders_above(const MaskScanState& scan, const std::vector<WindowInfo>& windows,
                                  std::size_t index);
bool is_stable_occluder(const MaskScanState& scan, const WindowInfo& candidate, const WindowInfo& masked);

}  // namespace pontra::privacy
