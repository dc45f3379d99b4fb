#pragma once

// The host's connection to the signalling server: one task that connects over a TLS WebSocket, registers, keeps
// the connection alive with pings, watches for silence, reconnects with a capped exponential delay, writes what
// the host service sends and hands every server message to the host service as a `SignalEvent`.
//
// The host service talks to the client through four ends:
//   outgoing  rt::Receiver<SignalOut>      the host keeps the sender; messages sent while disconnected wait, in
//                                          order, and are written right after the next register message;
//                                          dropping every sender stops the client (no close frame)
//   events    rt::Sender<SignalEvent>      the host keeps the receiver (one queue of its Inbox)
//   stop      rt::WatchReceiver<bool>      any change, or dropping the sender, stops the client; a stop while
//                                          connected writes what is already queued, then a close frame
//   config    SignalConfig                 the shared name, allow list, ID protection and reconnect request

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/net/tls.hpp"
#include "engine/rt/channel.hpp"
#include "engine/rt/task.hpp"
#include "engine/rt/watch.hpp"
#include "engine/signal/messages.hpp"

namespace pontra::rt {
class Runtime;
}

namespace pontra::signal {

// A value shared between the host service and the client, behind its own lock.
template <class T>
struct Locked {
  mutable std::mutex mu;
  T value;
};

struct UnattendedAllowState {
  std::vector<std::string> list;  // written by the host service; empty means no restriction
  // What the client put into the last register message it built; unset until the first one. The host compares
  // a new list with it to decide whether the server needs a new registration.
  std::optional<std::vector<std::string>> sent;
};

// The host service's request to drop the connection and register again. It keeps one permit: requests made while
// the client is not in its connection loop are merged into one that fires right after the next register message.
class ReconnectNotify {
 public:
  ReconnectNotify();
  // Callable from any thread.
  void notify() const;
  // A reader that has not seen any request yet (used by the client).
  rt::WatchReceiver<std::uint64_t> receiver() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct SignalConfig {
  std::string url;                 // "wss://..."
  std::string key;                 // the device key; secret, never logged
  std::optional<std::string> id;   // the assigned device ID; the client keeps its own copy up to date
  std::optional<std::string> pub;  // identity public key, base64url
  std::shared_ptr<Locked<std::string>> name = std::make_shared<Locked<std::string>>();
  std::shared_ptr<Locked<UnattendedAllowState>> unattended_allow = std::make_shared<Locked<UnattendedAllowState>>();
  std::shared_ptr<std::atomic<bool>> invite_only = std::make_shared<std::atomic<bool>>(false);
  ReconnectNotify reconnect;
};

namespace signal_event {

// A server message for the host service, unchanged: incoming, signal, bye, accepted_ok, error, update_available,
// help_request or support_request.
struct Message {
  SignalIn message;
  bool operator==(const Message&) const = default;
};

// The server registered the device. `invite_only_unconfirmed` is set when ID protection was asked for and the
// answer did not confirm it.
struct Registered {
  std::string id;
  std::optional<TurnInfo> turn;
  std::optional<std::string> alias;
  std::optional<OwnerSig> account_cert;
  bool invite_only_unconfirmed = false;
  bool operator==(const Registered&) const = default;
};

// The connection failed or ended; the client waits this many seconds before the next attempt.
struct Reconnecting {
  std::uint64_t retry_in_secs = 0;
  bool operator==(const Reconnecting&) const = default;
};

}  // namespace signal_event

using SignalEvent = std::variant<signal_event::Message, signal_event::Registered, signal_event::Reconnecting>;

// Every timing of the client; the defaults are the production values, tests shorten them.
struct SignalTimings {
  std::chrono::milliseconds ping_period{25'000};    // first ping one period after the register message
  std::chrono::milliseconds silence_limit{60'000};  // checked at each ping tick
  // The reconnect delay is min(2^min(attempt, retry_max_exponent), retry_cap) units; `retry_in_secs` reports the
  // number of units, which are seconds unless a test shortens them.
  std::chrono::milliseconds retry_unit{1'000};
  std::uint32_t retry_max_exponent = 5;
  std::uint32_t retry_cap = 30;
  // Limit on resolving, connecting, each handshake, each write and the closing handshake.
  std::chrono::milliseconds io_limit{30'000};
  // Larger incoming messages end the connection.
  std::size_t max_message = 4 * 1024 * 1024;
};

struct SignalClientDeps {
  SignalTimings timings;
  net::TrustAnchors anchors;  // the built-in public roots when empty
  std::string app_version = "0.1.0";
  // The MAC addresses announced in the register message; register_macs() when empty.
  std::function<std::vector<std::string>()> macs;
  // The Wake-on-LAN sender; it runs on the blocking pool and is never awaited. None: wake requests are only
  // logged.
  std::function<void(std::vector<std::string>)> wake;
};

// Starts the client on `runtime`; the task ends when the client stops.
rt::Task spawn_signal_client(rt::Runtime& runtime, SignalConfig config, rt::Receiver<SignalOut> outgoing,
                             rt::Sender<SignalEvent> events, rt::WatchReceiver<bool> stop, SignalClientDeps deps = {});

}  // namespace pontra::signal
