#include "engine/rtc/transport.hpp"

namespace pontra::rtc {

Transport::Transport(Transport* lower) : lower_(lower) {
  if (lower_ == nullptr) return;
  lower_->on_recv([this](Packet p) { incoming(p); });
  lower_->on_state([this](State s) { lower_state(s); });
}

Transport::~Transport() {
  if (lower_ == nullptr) return;
  lower_->on_recv(nullptr);
  lower_->on_state(nullptr);
}

void Transport::incoming(Packet packet) { deliver(packet); }

bool Transport::outgoing(Packet packet) { return send_down(packet); }

void Transport::set_state(State s) {
  if (s == state_ || state_ == State::failed || state_ == State::closed) return;
  state_ = s;
  if (state_fn_) state_fn_(s);
}

std::string_view state_name(Transport::State s) {
  switch (s) {
    case Transport::State::fresh:
      return "new";
    case Transport::State::connecting:
      return "connecting";
    case Transport::State::connected:
      return "connected";
    case Transport::State::disconnected:
      return "disconnected";
    case Transport::State::failed:
      return "failed";
    case Transport::State::closed:
      return "closed";
  }
  return "new";
}

}  // namespace pontra::rtc
