#pragma once

// The live input side of the desktop portal's RemoteDesktop session, as the platform's input injection sees it:
// the session's screen-cast streams, whether input was granted, and the command queue the portal thread turns
// into Notify* calls on the session.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/rt/channel.hpp"
#include "engine/util/clock.hpp"

namespace pontra::capture {

inline constexpr std::string_view kPortalLogTarget = "krv_core::portal";

// One stream of the portal's Start reply; `position` is its place in that reply's list.
struct PortalStream {
  std::uint32_t node_id = 0;  // PipeWire node
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t position = 0;
  std::int32_t x = 0, y = 0;  // the stream's place on the desktop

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

// The live portal session's input, or nothing while none runs; waits while a capture start waits for the user.
std::shared_ptr<const PortalInput> portal_input_handle();

// The portal thread's side of the queue: the next command to send, taking at most `wait` when none is queued.
// Pointer motions that follow each other are merged into the newest, so a slow portal is not fed stale positions;
// the command after such a run is kept in `held` for the next call. Nothing on time-out or once the queue is closed.
std::optional<PortalCommand> portal_next_command(rt::Receiver<PortalCommand>& queue, std::optional<PortalCommand>& held,
                                                 std::chrono::milliseconds wait);

// The warning of a failed input call, at most one line per `every`; the next line counts those left out.
class PortalInputWarning {
 public:
  static constexpr std::chrono::seconds kEvery{10};
  explicit PortalInputWarning(const util::Clock* clock = &util::system_clock()) : clock_(clock) {}
  void failed(std::string_view text);

 private:
  const util::Clock* clock_;
  std::optional<util::Clock::time_point> last_;
  std::size_t left_out_ = 0;
};

}  // namespace pontra::capture
