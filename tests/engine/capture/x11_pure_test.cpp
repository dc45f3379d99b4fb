// The parts of the X11 layer that need no server.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine/capture/session_type.hpp"
#include "engine/capture/x11_monitors.hpp"
#include "engine/capture/x11_state.hpp"

namespace pontra::capture {
namespace {

TEST(SpareKey, HighestKeyCodeWithoutSymbols) {
  struct Case {
    std::string what;
    std::vector<std::uint32_t> keysyms;
    std::uint8_t per_keycode;
    std::optional<std::uint8_t> spare;
  };
  const Case cases[] = {
      {"last three free: the last key code", {0x61, 0x41, 0x62, 0, 0, 0, 0, 0, 0, 0}, 2, 12},
      {"a short last group counts when empty", {0x61, 0x41, 0, 0, 0x62, 0x42, 0}, 2, 11},
      {"a short last group with a symbol does not", {0x61, 0, 0, 0, 0x62}, 2, 9},
      {"no free key code", {0x61, 0, 0x62, 0}, 2, std::nullopt},
      {"one symbol a key code", {0x61, 0, 0x62}, 1, 9},
      {"empty map", {}, 3, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_spare_key(c.keysyms, c.per_keycode, 8), c.spare) << c.what;
}

TEST(SessionType, WaylandDetection) {
  struct Case {
    const char* session_type;  // null: unset
    const char* wayland_display;
    bool wayland;
  };
  const Case cases[] = {
      {"wayland", nullptr, true}, {"x11", nullptr, false}, {"Wayland", nullptr, false}, {nullptr, "wayland-0", true},
      {"x11", "wayland-0", true}, {nullptr, "", false},    {nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    auto set = [](const char* name, const char* value) {
      if (value != nullptr)
        ::setenv(name, value, 1);
      else
        ::unsetenv(name);
    };
    set("XDG_SESSION_TYPE", c.session_type);
    set("WAYLAND_DISPLAY", c.wayland_display);
    EXPECT_EQ(is_wayland(), c.wayland) << (c.session_type ? c.session_type : "-") << " / "
                                       << (c.wayland_display ? c.wayland_display : "-");
  }
}

TEST(MonitorRect, BoxAndFallbacks) {
  const std::vector<MonitorRect> two = {{-1280, -1024, 1280, 1024, true}, {0, 0, 65535, 100, false}};
  EXPECT_EQ(monitor_rect_in(two, kAllDisplays), (MonitorRect{-1280, -1024, 66815, 1124, false}));
  EXPECT_EQ(monitor_rect_in(two, 1), two[1]);
  EXPECT_EQ(monitor_rect_in(two, 2), two[0]);
  EXPECT_EQ(monitor_rect_in({}, 0), std::nullopt);
  EXPECT_EQ(monitor_rect_in({}, kAllDisplays), std::nullopt);
}

}  // namespace
}  // namespace pontra::capture
