#pragma once

// The synchronous handlers of the host service: each takes the state, one input and the instant it works with,
// runs to completion and never waits. The host task calls them one input at a time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

// Registration and incoming requests. The server's other messages go to `on_signal_msg`, one overload per kind
// with a handling of its own; the kinds without one (ping, pong, wake_send, registered) change nothing.
template <class M>
requires(!std::is_reference_v<M>) void on_signal_msg(HostState&, M&&, const Now&) {}
void on_signal_msg(HostState& s, signal::signal_in::Incoming&& m, const Now& now);
void on_signal_msg(HostState& s, signal::signal_in::Signal&& m, const Now& now);
void on_signal_msg(HostState& s, signal::signal_in::Bye&& m, const Now& now);
void on_signal_msg(HostState& s, signal::signal_in::AcceptedOk&& m, const Now& now);
void on_signal_msg(HostState& s, signal::signal_in::Error&& m, const Now& now);
void on_signal_msg(HostState& s, signal::signal_in::UpdateAvailable&& m, const Now& now);
void on_signal_msg(HostState& s, signal::signal_in::HelpRequest&& m, const Now& now);
void on_signal_msg(HostState& s, signal::signal_in::SupportRequest&& m, const Now& now);
// Refuses a request of a blocked device or technician account before any session record exists.
void host_refuse_blocked(HostState& s, std::string_view session_id, std::string_view from_id,
                         std::string_view from_name);
// The technician facts as the host keeps them: bounded names, a plain country code, a well-formed account id.
signal::TechInfo clean_tech_info(signal::TechInfo tech);
// The journal's cleaning of a terms text: CR LF to LF, control characters dropped, at most 4000 characters,
// white space trimmed.
std::string journal_value_trim(std::string_view text);

// Relays: the choice among the registration's relays, the `relays` event, the measurements and the ICE servers of
// a new session.
using RelayPings = std::vector<std::pair<std::string, std::chrono::milliseconds>>;
const signal::RelayInfo* pick_relay(const std::vector<signal::RelayInfo>& relays, std::string_view preferred,
                                    const RelayPings& pings);
void host_publish_relays(HostState& s);
void host_emit_relays(HostState& s);
std::vector<session::IceServer> host_session_ice_servers(HostState& s);
// The server's `bye`: with an authorisation instant it also says `authorized` and the whole seconds since.
signal::signal_out::Bye bye_message(std::string_view session_id, std::string_view reason,
                                    std::optional<rt::TimePoint> authorized_at, rt::TimePoint now);

// The local user's end of a session: it and the viewer device's other running sessions end with "closed", and
// none of them leaves a window to come back without a new acceptance.
void host_end_by_user(HostState& s, std::string_view session_id, const Now& now);

// Reconnect windows of a restart or an update: loading a window file (removed as soon as it is read) and the
// cancellation of a restart window from the computer's side.
void host_grace_load(HostState& s, const std::filesystem::path& path, const Now& now);
void host_grace_cancel(HostState& s, std::string_view session_id);
// Removes the restart file when it holds a window of `from_id`; whether it did.
bool grace_file_forget_viewer(const std::filesystem::path& path, std::string_view from_id);
// The Unix time of the last boot ("btime" of /proc/stat), 0 when unknown.
std::uint64_t read_boot_time();

// The ended-session record and the pass refresh and reconnect window of an ended session.
void host_remember_ended(HostState& s, std::string_view session_id, const SessionEntry& entry, const Now& now);
void host_keep_reconnect(HostState& s, const SessionEntry& entry, const Now& now);
// Checks the server's attestation of this computer's account and applies it; whether it was accepted.
bool host_account_attest(HostState& s, const signal::OwnerSig& cert, bool adopt, const Now& now);

}  // namespace pontra::host
