#pragma once

// One display as offered to the viewer. The session protocol owns its wire form (an object with "id", "w", "h"
// and "name", and "builtin" and "primary" only when true); capture only fills it in.

#include <cstdint>
#include <string>

namespace pontra::capture {

// The id of the combined entry that stands for all displays at once.
inline constexpr std::uint32_t kAllDisplays = 4294967295u;

struct ScreenInfo {
  std::uint32_t id = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::string name;
  bool builtin = false;
  bool primary = false;

  bool operator==(const ScreenInfo&) const = default;
};

}  // namespace pontra::capture
