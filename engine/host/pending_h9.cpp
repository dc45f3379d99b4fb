#include "engine/host/handlers.hpp"

namespace pontra::host {

// h10 (session signalling, bye and server notices): the server's messages about sessions and its notices.
void on_signal_msg(HostState&, signal::signal_in::Signal&&, const Now&) {}
// h10: the viewer's bye.
void on_signal_msg(HostState&, signal::signal_in::Bye&&, const Now&) {}
// h10: the server's confirmation of an accepted help-request session.
void on_signal_msg(HostState&, signal::signal_in::AcceptedOk&&, const Now&) {}
// h10: a server error.
void on_signal_msg(HostState&, signal::signal_in::Error&&, const Now&) {}
// h10: an update notice.
void on_signal_msg(HostState&, signal::signal_in::UpdateAvailable&&, const Now&) {}
// h10: a help request.
void on_signal_msg(HostState&, signal::signal_in::HelpRequest&&, const Now&) {}
// h10: a support request.
void on_signal_msg(HostState&, signal::signal_in::SupportRequest&&, const Now&) {}
// h10: the recently-ended record.
void host_remember_ended(HostState&, std::string_view, const SessionEntry&, const Now&) {}
// h10: the pass refresh and reconnect window of an ended running session.
void host_keep_reconnect(HostState&, const SessionEntry&, const Now&) {}
// Account binding (not built yet): the server's attestation of this computer's account.
bool host_account_attest(HostState&, const signal::OwnerSig&, bool, const Now&) { return false; }

}  // namespace pontra::host
