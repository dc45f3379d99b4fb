// The display mode chosen for a viewer's window.
#include "engine/session/display_mode.hpp"

#include <gtest/gtest.h>

namespace pontra::session {
namespace {

using platform::DisplayMode;

TEST(DisplayMode, Choice) {
  const std::vector<DisplayMode> common = {{1920, 1080}, {1600, 900}, {1280, 1024},
                                           {1280, 720},  {1024, 768}, {800, 600}};
  struct Case {
    const char* name;
    std::vector<DisplayMode> modes;
    std::uint32_t vw, vh, dw, dh;
    std::optional<DisplayMode> want;
  };
  const std::vector<Case> cases = {
      {"window as large as the display", common, 1920, 1080, 1920, 1080, std::nullopt},
      {"same shape and at least 80 %", common, 1600, 900, 1920, 1080, std::nullopt},
      {"the closest shape with the largest area", common, 1280, 720, 1920, 1080, DisplayMode{1280, 720}},
      {"large display: nothing that wide fits", {{1920, 1080}, {2560, 1440}}, 1700, 950, 2560, 1440, std::nullopt},
      {"height 0", common, 1280, 0, 1920, 1080, std::nullopt},
      {"equal scores: the later mode", {{1200, 800}, {800, 1200}}, 1200, 1200, 1920, 1200, DisplayMode{800, 1200}},
      {"equal scores, reversed", {{800, 1200}, {1200, 800}}, 1200, 1200, 1920, 1200, DisplayMode{1200, 800}},
      {"an empty list", {}, 1280, 720, 1920, 1080, std::nullopt},
      {"the best is the current size", {{1280, 720}}, 1300, 700, 1280, 720, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_display_mode(c.modes, c.vw, c.vh, c.dw, c.dh), c.want);
  }
}

}  // namespace
}  // namespace pontra::session
