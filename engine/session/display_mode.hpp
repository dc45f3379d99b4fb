#pragma once

// The display mode a host display may switch to so that the picture suits the viewer's window better.

#include <cstdint>
#include <optional>
#include <span>

#include "engine/platform/platform.hpp"

namespace pontra::session {

// The mode among `modes` for a viewer area of `vw` × `vh` on a display of `dw` × `dh`; none when the display
// should keep its mode: the area is at least the display's size, or of the same shape and at least 80 % of it in
// both directions, or no listed mode fits, or the best fit is the current size. Among equal scores the later mode
// wins.
std::optional<platform::DisplayMode> choose_display_mode(std::span<const platform::DisplayMode> modes, std::uint32_t vw,
                                                         std::uint32_t vh, std::uint32_t dw, std::uint32_t dh);

}  // namespace pontra::session
