#pragma once

// The synchronous handlers of the host service: each takes the state, one input and the instant it works with,
// runs to completion and never waits. The host task calls them one input at a time.

#include <string_view>
#include <type_traits>
#include <utility>

#include "engine/host/cmd.hpp"
#include "engine/host/event.hpp"
#include "engine/host/state.hpp"
#include "engine/session/channels.hpp"
#include "engine/signal/client.hpp"

namespace pontra::host {

// Applies one command. `HostCmd::Shutdown` is the host task's own business and does nothing here.
void host_handle_cmd(HostState& s, HostCmd&& c, const Now& now);
void host_on_signal(HostState& s, signal::SignalEvent&& e, const Now& now);
void host_on_session_msg(HostState& s, session::SessionToHost&& m, const Now& now);
void host_tick(HostState& s, const Now& now);
// The recomputations that follow every handled input.
void host_after_input(HostState& s, const Now& now);

// Puts the event into the shell's channel; with the shell's receiver gone it is dropped without a word.
inline void host_emit_event(HostState& s, HostEvent e) { (void)s.events.send(std::move(e)); }
// A command for a session; a session that has ended already loses it without a word.
inline void host_send_session(const SessionEntry& e, session::SessionCmd c) { (void)e.cmd.send(std::move(c)); }

// The two ways a record leaves the sessions map: the end of a session that may have run, with `code` for the
// viewer and the server and `reason` for the session, the log and the shell; and the refusal of one never let in.
// An unknown session ID does nothing.
void host_end_session(HostState& s, std::string_view session_id, std::string_view code, std::string_view reason,
                      const Now& now);
void host_reject(HostState& s, std::string_view session_id, std::string_view code, std::string_view reason);

// The command kinds with a handling of their own. Every other kind is taken and dropped; dropping it releases its
// reply unanswered, so the caller sees the reply channel closed.
template <class C>
requires(!std::is_reference_v<C>) void on_cmd(HostState&, C&&, const Now&) {}
void on_cmd(HostState& s, cmd::SetPassword&& c, const Now& now);
void on_cmd(HostState& s, cmd::UnsupportedRequest&& c, const Now& now);
void on_cmd(HostState& s, cmd::Sync&& c, const Now& now);

// The account binding (account.cpp). `host_account_attest` checks the server's attestation of this computer's
// account and applies it; with `adopt` it takes the attested account over, without it only confirms the one held.
bool host_account_attest(HostState& s, const signal::OwnerSig& cert, bool adopt, const Now& now);
// Writes the binding to account.json; nothing before the file is known.
void host_save_account(const HostState& s);
void on_cmd(HostState& s, cmd::PinAccount&& c, const Now& now);
void on_cmd(HostState& s, cmd::LoadAccount&& c, const Now& now);

}  // namespace pontra::host
