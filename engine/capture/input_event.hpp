#pragma once

// One input action of the viewer as the platform's input operations receive it.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace pontra::capture {

struct MouseMove {
  double x = 0, y = 0;  // fractions 0..1 of the display's width and height
};
struct MouseButton {
  std::uint8_t button = 0;  // 0 main, 1 middle, 2 secondary, 3 back, 4 and above forward
  bool down = false;
};
struct Wheel {
  double dx = 0, dy = 0;  // page pixels, positive to the right and downwards
};
struct Key {
  std::string code;               // a keyboard code name such as "KeyA"
  std::vector<std::string> mods;  // modifier names held on the viewer
  bool down = false;
};
struct Text {
  std::string text;
};
// Text from the session's typing feature; its characters are never written out.
struct Typed {
  std::string text;
};

using InputEvent = std::variant<MouseMove, MouseButton, Wheel, Key, Text, Typed>;

// The event's kind followed by its fields, as in MouseMove { x: 0.25, y: 0.5 }. Text, viewer's or typed, is given
// only by its length in characters.
std::string input_event_text(const InputEvent& event);

}  // namespace pontra::capture
