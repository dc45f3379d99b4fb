#pragma once

// The signalling client's decisions, free of sockets and timers: what a received text frame does, what a ping
// tick does, how long to wait before reconnecting and what the register message holds. client.cpp feeds these
// from its loop; tests call them with explicit times.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/signal/client.hpp"
#include "engine/signal/messages.hpp"
#include "engine/util/clock.hpp"

namespace pontra::signal {

// A wake request names at most this many MAC addresses; further ones are dropped.
inline constexpr std::size_t kMaxWakeMacs = 16;

// State for the life of the client.
struct ClientState {
  std::uint32_t attempt = 0;  // consecutive connection attempts without a registration; saturates
  std::optional<std::string> id;
};

// State of one connection.
struct ConnectionState {
  bool asked_invite_only = false;
  bool registered_here = false;
  util::Clock::time_point last_frame_at{};
};

// The delay before the next attempt, in retry units, for the current `attempt`.
std::uint32_t retry_units(std::uint32_t attempt, const SignalTimings& timings) noexcept;
// The delay for the current attempt; counts the attempt.
std::uint32_t take_retry(ClientState& state, const SignalTimings& timings) noexcept;

// The register message of a new connection. Reads ID protection once into `conn`, copies the name and the allow
// list under their locks (name first) and records the copied list as `sent`.
signal_out::Register build_register(const ClientState& state, ConnectionState& conn, const SignalConfig& config,
                                    std::string app_version, std::vector<std::string> macs);

struct FrameEffects {
  std::optional<SignalEvent> event;              // for the host service
  bool pong = false;                             // answer with a pong message
  std::optional<std::vector<std::string>> wake;  // MAC addresses for the Wake-on-LAN sender
  bool reconnect = false;                        // end this connection and connect again
};

// Handles one received text frame (the caller has already counted it as traffic).
FrameEffects handle_text(ClientState& state, ConnectionState& conn, std::string_view text);

enum class TickAction { ping, drop };

// A ping tick: drop the connection once the silence reached the limit, otherwise ping.
TickAction handle_tick(const ConnectionState& conn, util::Clock::time_point now, const SignalTimings& timings);

// How an undecodable frame is logged: its kind when it names a known one, and its length, never its text (it can
// carry relay credentials and tokens).
std::string describe_frame(std::string_view text);

}  // namespace pontra::signal
