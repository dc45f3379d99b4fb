#include <variant>

#include "engine/host/handlers.hpp"
#include "engine/log/log.hpp"

namespace pontra::host {
namespace {

void answer(std::optional<rt::OneshotSender<Result<void>>>& reply, Result<void> outcome) {
  if (reply) reply->send(std::move(outcome));
}

// The account confirmation of the enrolment worker (`needs_pin` false). A confirmation that needs a pinned key
// is not sent by anything yet and is dropped, which closes its reply.
void on_account_confirm(HostState& s, session::to_host::AccountConfirm&& m, const Now& now) {
  for (const auto& [id, entry] : s.sessions) {
    if (!entry.active()) continue;
    log::warn(kLogTarget, "konto od serwera pominiete - trwa polaczenie z tym komputerem");
    answer(m.reply, fail("session_active"));
    return;
  }
  if (m.needs_pin) return;
  if (!m.attestation) {
    s.logged_out = false;
    host_save_account(s);
    answer(m.reply, {});
    return;
  }
  answer(m.reply, host_account_attest(s, *m.attestation, true, now) ? Result<void>() : Result<void>(fail("bad_cert")));
}

}  // namespace

// The other messages of sessions are handled by their own parts of the host service; until they are built such a
// message is taken and dropped, which closes a reply it carries.
void host_on_session_msg(HostState& s, session::SessionToHost&& m, const Now& now) {
  if (auto* confirm = std::get_if<session::to_host::AccountConfirm>(&m))
    on_account_confirm(s, std::move(*confirm), now);
}

}  // namespace pontra::host
