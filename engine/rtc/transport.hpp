#pragma once

// The layers of a peer connection (ICE at the bottom, DTLS on it, SRTP beside DTLS, SCTP on DTLS) share this
// small base: each layer gets its lower neighbour at construction, takes packets from below in `incoming` and
// sends packets down with `outgoing`. Every call happens on the owner's strand; only the ICE layer talks to
// another thread, and it hands its packets over through a queue.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace pontra::rtc {

using Bytes = std::vector<std::uint8_t>;
using Packet = std::span<const std::uint8_t>;

class Transport {
 public:
  enum class State { fresh, connecting, connected, disconnected, failed, closed };
  using RecvFn = std::function<void(Packet)>;
  using StateFn = std::function<void(State)>;

  // Registers this layer as the receiver of `lower`'s packets and states; `lower` may be null for the bottom layer.
  explicit Transport(Transport* lower);
  virtual ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One datagram from the layer below. The default passes it up unchanged.
  virtual void incoming(Packet packet);
  // One datagram from the layer above; false when it could not be sent. The default passes it down unchanged.
  virtual bool outgoing(Packet packet);

  // The layer above (or the owner) that takes this layer's packets and state changes.
  void on_recv(RecvFn fn) { recv_ = std::move(fn); }
  void on_state(StateFn fn) { state_fn_ = std::move(fn); }

  State state() const { return state_; }

 protected:
  // The lower layer's state changed; the default follows it.
  virtual void lower_state(State s) { set_state(s); }

  bool send_down(Packet packet) { return lower_ != nullptr && lower_->outgoing(packet); }
  void deliver(Packet packet) {
    if (recv_) recv_(packet);
  }
  // Reports a change once; `failed` and `closed` are final.
  void set_state(State s);
  Transport* lower() const { return lower_; }

 private:
  Transport* lower_;
  RecvFn recv_;
  StateFn state_fn_;
  State state_ = State::fresh;
};

// "new", "connecting", "connected", "disconnected", "failed" or "closed", as peer-connection states are named.
std::string_view state_name(Transport::State s);

}  // namespace pontra::rtc
