#include "engine/capture/own_windows.hpp"

#include <algorithm>

namespace pontra::capture {
namespace {

constexpr double kMinimumSide = 80.0;

}  // namespace

std::vector<ShareableWindow> own_windows_filter(const std::vector<WindowInfo>& windows,
                                                std::span<const std::uint64_t> masked_ids,
                                                const SensitiveClassifier& classify) {
  std::vector<ShareableWindow> out;
  for (const WindowInfo& w : windows) {
    if (!w.candidate || !(w.w >= kMinimumSide) || !(w.h >= kMinimumSide) || is_own_pid(w.pid)) continue;
    const bool masked = std::find(masked_ids.begin(), masked_ids.end(), w.id) != masked_ids.end();
    const bool sensitive =
        w.label.has_value() || w.marker || (classify && classify(w.app, w.app_extra, w.title).has_value());
    out.push_back({w.app, w.title, w.id, masked, sensitive});
  }
  return out;
}

std::vector<ShareableWindow> shareable_windows(const X11State* state, std::span<const std::uint64_t> masked_ids,
                                               const SensitiveClassifier& classify) {
  const auto list = x11_window_list(state);
  if (!list) return {};
  return own_windows_filter(*list, masked_ids, classify);
}

}  // namespace pontra::capture
