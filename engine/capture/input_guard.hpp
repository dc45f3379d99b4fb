#pragma once

// Whether a viewer's input would land on one of this program's own windows, so that the input guard can refuse
// it: keys go to the active window, buttons and the wheel to the window under the pointer, a move to the window
// at its target position on the display.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/capture/input_event.hpp"
#include "engine/capture/x11_state.hpp"

namespace pontra::capture {

bool input_over_own_window(const X11State* state, bool wayland, std::uint32_t display, const InputEvent& event);

// Nothing when the event may go ahead; otherwise the refusal, the event written out (input_event_text).
std::optional<std::string> input_target_check(const X11State* state, bool wayland, std::uint32_t display,
                                              const InputEvent& event);

// The platform operations: the shared state, and the session type read from the environment.
bool input_over_own_window(std::uint32_t display, const InputEvent& event);
std::optional<std::string> input_target_check(std::uint32_t display, const InputEvent& event);

}  // namespace pontra::capture
