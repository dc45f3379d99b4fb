#pragma once

// The viewer's pointer, wheel, keys and text on an X11 desktop, as XTEST synthetic events on the shared
// connection. Fire and forget: nothing is reported, and nothing happens without an X11 state. Each operation
// flushes before it returns, so its events have reached the server.

#include <cstdint>
#include <string_view>

#include "engine/capture/x11_state.hpp"

namespace pontra::capture {

// Moves the pointer to (x, y) of display n, each clamped to 0..1: 0 is the first pixel, 1 the last.
void x11_move_pointer(const X11State* state, std::uint32_t display, double x, double y);

// Presses or releases the key with this Linux input event code (X key code = code + 8, at most 255).
void x11_fake_key(const X11State* state, std::uint16_t evdev_code, bool down);

// Presses or releases X pointer button `button` (1 left, 2 middle, 3 right, 4 to 7 the wheel, 8 and 9 side).
void x11_fake_button(const X11State* state, std::uint8_t button, bool down);

// Whole wheel steps: positive is down and right, negative up and left; vertical ones first.
void x11_scroll(const X11State* state, std::int32_t vertical, std::int32_t horizontal);

// Types UTF-8 text character by character whatever the keyboard layout, by remapping the spare key code to each
// character in turn and clearing it at the end. Takes at least 60 ms a character; calls are serialised.
void x11_type_text(const X11State* state, std::string_view text);

// The keysym of a character: Latin-1 keysyms equal their code points, every other character has 2²⁴ + code point.
constexpr std::uint32_t unicode_keysym(char32_t c) {
  return c < 256 ? static_cast<std::uint32_t>(c) : static_cast<std::uint32_t>(c) + 0x1000000;
}

inline void x11_move_pointer(std::uint32_t display, double x, double y) {
  x11_move_pointer(x11_state(), display, x, y);
}
inline void x11_fake_key(std::uint16_t evdev_code, bool down) { x11_fake_key(x11_state(), evdev_code, down); }
inline void x11_fake_button(std::uint8_t button, bool down) { x11_fake_button(x11_state(), button, down); }
inline void x11_scroll(std::int32_t vertical, std::int32_t horizontal) {
  x11_scroll(x11_state(), vertical, horizontal);
}
inline void x11_type_text(std::string_view text) { x11_type_text(x11_state(), text); }

}  // namespace pontra::capture
