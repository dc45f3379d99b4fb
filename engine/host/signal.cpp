#include <utility>
#include <variant>

#include "engine/host/handlers.hpp"

namespace pontra::host {
namespace {

void on_registered(HostState& s, signal::signal_event::Registered&& r) {
  s.invite_only_unconfirmed = r.invite_only_unconfirmed;
  s.turn = std::move(r.turn);
  s.device_id = r.id;
  host_emit_event(s, event::Registered{std::move(r.id), std::move(r.alias), r.invite_only_unconfirmed});
}

}  // namespace

// Registration is handled here; incoming requests and the server's notices by their own parts of the host
// service, and until those are built such events are taken and dropped.
void host_on_signal(HostState& s, signal::SignalEvent&& e, const Now&) {
  if (auto* r = std::get_if<signal::signal_event::Registered>(&e)) {
    on_registered(s, std::move(*r));
  } else if (auto* d = std::get_if<signal::signal_event::Reconnecting>(&e)) {
    host_emit_event(s, event::SignalDisconnected{d->retry_in_secs});
  }
}

}  // namespace pontra::host
