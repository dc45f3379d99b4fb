#include <utility>
#include <variant>

#include "engine/host/handlers.hpp"
#include "engine/log/log.hpp"

namespace pontra::host {
namespace {

void on_registered(HostState& s, signal::signal_event::Registered&& r, const Now& now) {
  s.invite_only_unconfirmed = r.invite_only_unconfirmed;
  s.turn = std::move(r.turn);
  host_publish_relays(s);
  s.device_id = r.id;
  s.last_account_cert = r.account_cert;
  if (!r.account_cert) {
    if (s.attestation) {
      log::info(kLogTarget, "serwer: komputer nie jest przypisany do konta - moje urzadzenia z oknem zgody");
      s.attestation.reset();
      host_save_account(s);
    }
  } else {
    (void)host_account_attest(s, *r.account_cert, false, now);
  }
  host_emit_event(s, event::Registered{std::move(r.id), std::move(r.alias), r.invite_only_unconfirmed});
}

}  // namespace

void host_on_signal(HostState& s, signal::SignalEvent&& e, const Now& now) {
  if (auto* r = std::get_if<signal::signal_event::Registered>(&e)) {
    on_registered(s, std::move(*r), now);
  } else if (auto* d = std::get_if<signal::signal_event::Reconnecting>(&e)) {
    host_emit_event(s, event::SignalDisconnected{d->retry_in_secs});
  } else if (auto* m = std::get_if<signal::signal_event::Message>(&e)) {
    std::visit([&](auto&& k) { on_signal_msg(s, std::move(k), now); }, std::move(m->message));
  }
}

}  // namespace pontra::host
