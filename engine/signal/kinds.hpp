#pragma once

// The kinds of signalling message in catalogue order: the index of each kind's alternative in `SignalIn` or
// `SignalOut` (messages.hpp).

#include <cstdint>

namespace pontra::signal {

enum class SignalInKind : std::uint8_t {
  registered,
  incoming,
  signal,
  bye,
  accepted_ok,
  ping,
  pong,
  error,
  update_available,
  help_request,
  support_request,
  wake_send,
};

enum class SignalOutKind : std::uint8_t { register_, signal, bye, accepted, ping, pong };

}  // namespace pontra::signal
