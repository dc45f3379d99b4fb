#pragma once

// The windows a user may choose to share or mask: the visible top-level windows without this program's own and
// without the tiny ones, each marked with the user's masking choice and the privacy rules' verdict.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capture/x11_windows.hpp"

namespace pontra::capture {

struct ShareableWindow {
  std::string app;
  std::string title;
  std::uint64_t id = 0;
  bool masked = false;     // the user chose to mask it
  bool sensitive = false;  // the privacy rules consider it sensitive

  bool operator==(const ShareableWindow&) const = default;
};

// The privacy rules' verdict on a window from its application name, second descriptive text and title: a label
// naming why it is sensitive, or nothing.
using SensitiveClassifier =
    std::function<std::optional<std::string>(std::string_view app, std::string_view app_extra, std::string_view title)>;

// Windows of at least 80 × 80 that are candidates and not this process's, in input order. `masked_ids` is the
// user's list of windows to mask.
std::vector<ShareableWindow> own_windows_filter(const std::vector<WindowInfo>& windows,
                                                std::span<const std::uint64_t> masked_ids,
                                                const SensitiveClassifier& classify);

// The platform's shareable-window operation over the X11 window list; empty when the list cannot be read.
std::vector<ShareableWindow> shareable_windows(const X11State* state, std::span<const std::uint64_t> masked_ids,
                                               const SensitiveClassifier& classify);

}  // namespace pontra::capture
