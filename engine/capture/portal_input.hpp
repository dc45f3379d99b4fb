#pragma once

// The live input side of the desktop portal's RemoteDesktop session, as the platform's input injection sees it:
// the session's screen-cast streams, whether input was granted, and the command queue the portal thread turns
// into Notify* calls on the session.

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "engine/rt/channel.hpp"

namespace pontra::capture {

// One stream of the portal's Start reply; `position` is its place in that reply's list.
struct PortalStream {
  std::uint32_t node_id = 0;  // PipeWire node
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t position = 0;

  bool operator==(const PortalStream&) const = default;
};

namespace portal_cmd {

// NotifyPointerMotionAbsolute on `stream` at (x, y) pixels of the stream.
struct PointerMotion {
  std::uint32_t stream = 0;
  double x = 0, y = 0;
  bool operator==(const PointerMotion&) const = default;
};
// NotifyPointerButton with a Linux input event button code.
struct PointerButton {
  bool pressed = false;
  std::uint32_t button = 0;
  bool operator==(const PointerButton&) const = default;
};
// NotifyPointerAxis with page pixels.
struct PointerAxis {
  double dx = 0, dy = 0;
  bool operator==(const PointerAxis&) const = default;
};
// NotifyKeyboardKeycode with a Linux input event key code.
struct KeyboardKey {
  bool pressed = false;
  std::uint32_t key = 0;
  bool operator==(const KeyboardKey&) const = default;
};
// NotifyKeyboardKeysym pressed and then released.
struct KeyboardKeysym {
  std::uint32_t keysym = 0;
  bool operator==(const KeyboardKeysym&) const = default;
};

}  // namespace portal_cmd

// Kinds 0 to 4 in this order.
using PortalCommand = std::variant<portal_cmd::PointerMotion, portal_cmd::PointerButton, portal_cmd::PointerAxis,
                                   portal_cmd::KeyboardKey, portal_cmd::KeyboardKeysym>;

struct PortalInput {
  std::vector<PortalStream> streams;
  // False when the portal granted only the screen cast: input is then dropped.
  bool input_enabled = false;
  // Read by the portal thread; commands of one sender arrive in the order sent.
  rt::Sender<PortalCommand> commands;
};

// The running RemoteDesktop session's input, or nothing while none runs.
std::shared_ptr<const PortalInput> portal_input_handle();

}  // namespace pontra::capture
