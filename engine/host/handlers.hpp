#pragma once

// The synchronous handlers of the host service: each takes the state, one input and the instant it works with,
// runs to completion and never waits. The host task calls them one input at a time.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/channels/channels.hpp"
#include "engine/host/cmd.hpp"
#include "engine/host/event.hpp"
#include "engine/host/state.hpp"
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
void on_cmd(HostState& s, cmd::UnpinAccount&& c, const Now& now);
void on_cmd(HostState& s, cmd::AccountFileChanged&& c, const Now& now);
void on_cmd(HostState& s, cmd::SecuritySync&& c, const Now& now);
// Whether the server's attestation still counts: held, naming an account, and expired at most 60 s ago.
bool host_attestation_valid(const HostState& s, std::uint64_t unix_secs);

// Runs `job` once on a detached thread of its own, for the blocking work of a command; the job owns copies of
// what it needs and answers through its reply. A thread that cannot start is logged under `what`, and the job is
// dropped with its reply unanswered; so `what` must not view anything the job's captures move away.
void host_worker_not_started(std::string_view what, const std::system_error& e);
template <class F>
void host_start_worker(std::string_view what, F&& job) {
  try {
    std::thread(std::forward<F>(job)).detach();
  } catch (const std::system_error& e) {
    host_worker_not_started(what, e);
  }
}

// The host's calls of the service API for the pages, its identity key and trusted-device proofs
// (service_calls.cpp).
void on_cmd(HostState& s, cmd::InviteApi&& c, const Now& now);
void on_cmd(HostState& s, cmd::SetAlias&& c, const Now& now);
void on_cmd(HostState& s, cmd::IdentityPub&& c, const Now& now);
void on_cmd(HostState& s, cmd::TrustedProof&& c, const Now& now);
// A token of the service's trusted-device form: the prefix, then 16 to 128 ASCII letters, digits, "-" or "_".
bool valid_trusted_token(std::string_view token) noexcept;

// Scam and abuse reports, and blocking a device by hand (reports.cpp). Blocking is allowed for a session that is not
// strong, or when the local user is an administrator; `account_to_block` names the technician account blocked with the
// device, if any.
std::optional<std::string> account_to_block(const HostState& s, const std::optional<signal::TechInfo>& tech,
                                            bool strong, bool is_admin, const Now& now);
void host_report_scam(HostState& s, std::string_view session_id, bool is_admin, const Now& now);
void on_cmd(HostState& s, cmd::ReportScam&& c, const Now& now);
void on_cmd(HostState& s, cmd::ReportAbuse&& c, const Now& now);
void on_cmd(HostState& s, cmd::BlockDevice&& c, const Now& now);

// Admission, authorisation, the trust gate and the server's notices.

// Whole seconds of Unix time; 0 for a clock before 1970.
std::uint64_t unix_now(const Now& now);

// What the rules make of a viewer's hello.
namespace decision {
struct Authorize {
  session::Perm perm;
};
struct Deny {
  std::string reason;
};
struct AskUser {};
}  // namespace decision
using HelloDecision = std::variant<decision::Authorize, decision::Deny, decision::AskUser>;
// The decision as the log prints it: `Authorize(Perm { input: true, ... })`, `Deny("code")`, `AskUser`.
std::string hello_decision_text(const HelloDecision& d);

// Whether the hello's device key is the key the server announced, which the session checked against the viewer's
// signed connection statement. Admission on identity alone needs this.
bool host_key_verified(const SessionEntry& e);

// Another running session of the same viewer device.
struct SameViewer {
  std::string session;
  std::optional<std::string> device_key;
  std::optional<std::string> owner_basis;
  std::optional<session::Perm> granted;
  bool same_name = false;
};
std::vector<SameViewer> same_viewer_sessions(const HostState& s, std::string_view session_id, std::string_view from_id,
                                             std::string_view hello_name);
std::optional<std::string> owner_basis_if_unchanged(const std::optional<std::string>& owner_basis,
                                                    const SessionEntry& e);
bool allow_list_admits(const HostState& s, std::string_view session_id);
std::string reconnect_basis(const HostState& s, std::string_view session_id,
                            const std::optional<std::string>& owner_basis, std::string_view proposed);

void host_on_hello(HostState& s, session::to_host::Hello&& h, const Now& now);
void host_hello_decide(HostState& s, std::string session_id, HelloDecision decision, const Now& now);

void host_trust_gate(HostState& s, std::string_view session_id, std::string_view from_id, std::string_view from_name,
                     HelloDecision decision, std::optional<session::Perm> preset, bool remembered, const Now& now);
void host_admit(HostState& s, std::string_view session_id, session::Perm perm, bool remembered, const Now& now);
bool host_session_is_strong(const HostState& s, const SessionEntry& e, const Now& now);
bool blocked_has_account(const blocked::BlockedStore& blocked, std::string_view acct);
Result<void> host_help_ticket(HostState& s, std::string_view ticket, std::uint64_t expires_at, const Now& now);
void on_cmd(HostState& s, cmd::HelpTicket&& c, const Now& now);
// The technician accounts that had strong access, oldest first; empty on any failure.
std::vector<std::string> load_protected_accounts(const std::filesystem::path& data_dir);
void record_protected_account(const std::filesystem::path& data_dir, std::string_view acct);

void host_authorize(HostState& s, std::string_view session_id, session::Perm perm, bool remembered, const Now& now);
// Session control commands
void on_cmd(HostState& s, cmd::Accept&& c, const Now& now);
void on_cmd(HostState& s, cmd::Reject&& c, const Now& now);
void on_cmd(HostState& s, cmd::End&& c, const Now& now);
void on_cmd(HostState& s, cmd::SetPermission&& c, const Now& now);
void on_cmd(HostState& s, cmd::SendChat&& c, const Now& now);
void on_cmd(HostState& s, cmd::AcceptAndRemember&& c, const Now& now);
void on_cmd(HostState& s, cmd::CancelTransfer&& c, const Now& now);
void on_cmd(HostState& s, cmd::AnswerFileRequest&& c, const Now& now);
void on_cmd(HostState& s, cmd::DisableInputGuard&& c, const Now& now);
void on_cmd(HostState& s, cmd::RevokePass&& c, const Now& now);
void on_cmd(HostState& s, cmd::EndAndRevoke&& c, const Now& now);
void on_cmd(HostState& s, cmd::HostRecord&& c, const Now& now);
void on_cmd(HostState& s, cmd::CameraFrame&& c, const Now& now);
void on_cmd(HostState& s, cmd::CameraStop&& c, const Now& now);
void on_cmd(HostState& s, cmd::CameraAvailable&& c, const Now& now);
void on_cmd(HostState& s, cmd::AnswerModuleRequest&& c, const Now& now);
void on_cmd(HostState& s, cmd::SetVoiceVolume&& c, const Now& now);
void on_cmd(HostState& s, cmd::VoiceMicOff&& c, const Now& now);
void on_cmd(HostState& s, cmd::AnswerRequest&& c, const Now& now);
void on_cmd(HostState& s, cmd::CloseConsole&& c, const Now& now);
void on_cmd(HostState& s, cmd::StayConnected&& c, const Now& now);
void on_cmd(HostState& s, cmd::CancelLockAfter&& c, const Now& now);

// Removes the reconnect window of the session's viewer and clears its granted permissions, so that its end opens
// no new one. An unknown session does nothing.
void forget_reconnect(HostState& s, std::string_view session_id);
// Tells the session that the lock planned for its end no longer applies; the plan itself stays recorded.
void cancel_lock_after(HostState& s, std::string_view session_id);

// Whole milliseconds of Unix time; 0 for a clock before 1970.
inline std::uint64_t now_unix_ms(const Now& now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.wall.time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void host_end_by_user(HostState& s, std::string_view session_id, const Now& now);

// A 2xx answer of the service.
inline bool http_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// How long an admission pass lasts after its last use, in seconds.
inline constexpr std::uint64_t kPassSecs = 43'200;

// a + b, or the largest value when the sum does not fit: deadlines built from outside numbers never wrap.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
// The record of a session in the map, or null.
inline SessionEntry* find_session(HostState& s, std::string_view id) {
  auto it = s.sessions.find(id);
  return it == s.sessions.end() ? nullptr : &it->second;
}

// The stored session passes in `HostState::passes_path`, addressed by the viewer's device ID. `pass_issue` says
// whether the pass was written.
bool pass_issue(HostState& s, std::string_view from_id, std::string_view device_key, session::Perm perm,
                std::optional<std::string_view> owner_basis, const Now& now);
void pass_touch(HostState& s, std::string_view from_id, const Now& now);
void pass_delete(HostState& s, std::string_view from_id);

// The server's messages other than registration and incoming requests, one overload per kind with a handling of
// its own; the kinds without one change nothing.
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
void host_remember_ended(HostState& s, std::string_view session_id, const SessionEntry& entry, const Now& now);
void host_keep_reconnect(HostState& s, const SessionEntry& entry, const Now& now);
void host_return_help_ticket(HostState& s, std::string_view session_id, const Now& now);

// The guest-session guards (guards.cpp), run by `host_after_input` in this order; full control also runs inside
// the authorisation and keep-awake at the stop.
void host_full_control_state(HostState& s);
void host_lock_after_last(HostState& s);
void host_sleep_inhibit(HostState& s);
void host_mask_state(HostState& s);
void host_finance_state(HostState& s);

// The commands of the person at the computer (privacy_cmds.cpp): banking sites, protected screens, masked and
// listed windows, the journal, the log tail, this computer's sound and recent remote input. The queries run on
// workers that own their reply and touch no state.
void on_cmd(HostState& s, cmd::RecentRemoteInput&& c, const Now& now);
void on_cmd(HostState& s, cmd::SetHostAudio&& c, const Now& now);
void on_cmd(HostState& s, cmd::LogTail&& c, const Now& now);
void on_cmd(HostState& s, cmd::FinanceShow&& c, const Now& now);
void on_cmd(HostState& s, cmd::GuardState&& c, const Now& now);
void on_cmd(HostState& s, cmd::MaskWindow&& c, const Now& now);
void on_cmd(HostState& s, cmd::ListWindows&& c, const Now& now);
void on_cmd(HostState& s, cmd::SetJournalDir&& c, const Now& now);
void on_cmd(HostState& s, cmd::JournalList&& c, const Now& now);
void on_cmd(HostState& s, cmd::JournalRead&& c, const Now& now);

// A viewer's read or change of this computer's settings (viewer_settings.cpp).
void host_viewer_settings(HostState& s, session::to_host::HostSettings&& m, const Now& now);

// The host's lists: invitations, remembered computers, the session-pass file and blocked devices.
//
// Drops the expired invitations and writes `invites.json`; true when the file was written.
bool host_invites_save(HostState& s);
// The remembered computers of `trusted-operators.json`, keyed "invite:<id>" for a record made through an
// invitation, else by the viewer's device ID; an unreadable file gives none and is moved aside (or, when that
// fails, kept untouched), with a warning.
TrustedStore host_trusted_load(const std::filesystem::path& path, const Now& now);
// Tells the shell that a list ("blocked", "trusted" or "invites") was read from an unreadable file, and where the
// file went; nothing without one.
void host_report_unreadable(HostState& s, std::string_view list, const std::optional<util::UnreadableFile>& file);
// Writes the remembered computers to their file; true when it was written (false without a path).
bool host_trusted_save(HostState& s);
// The answer of the person at the computer to a session's request for permanent access.
void host_trust_answer(HostState& s, std::string_view session_id, bool allow, const Now& now);
void on_cmd(HostState& s, cmd::RegisterInvite&& c, const Now& now);
void on_cmd(HostState& s, cmd::SetPassesPath&& c, const Now& now);
void on_cmd(HostState& s, cmd::UnblockDevice&& c, const Now& now);
void on_cmd(HostState& s, cmd::BlockedList&& c, const Now& now);
void on_cmd(HostState& s, cmd::ForgetInvite&& c, const Now& now);
void on_cmd(HostState& s, cmd::LoadTrusted&& c, const Now& now);
void on_cmd(HostState& s, cmd::TrustedList&& c, const Now& now);
void on_cmd(HostState& s, cmd::LoadInvites&& c, const Now& now);
void on_cmd(HostState& s, cmd::TrustedRevoke&& c, const Now& now);
void on_cmd(HostState& s, cmd::AnswerTrustRequest&& c, const Now& now);

// The settings the shell pushes, one command each; none of them replies.
void on_cmd(HostState& s, cmd::SetPasswordHash&& c, const Now& now);
void on_cmd(HostState& s, cmd::SetAllowList&& c, const Now& now);
void on_cmd(HostState& s, cmd::SetOwnDeviceFiles&& c, const Now& now);
void on_cmd(HostState& s, cmd::SetKeepAwake&& c, const Now& now);
void on_cmd(HostState& s, cmd::RefreshCapture&& c, const Now& now);
void on_cmd(HostState& s, cmd::SetConsole&& c, const Now& now);
void on_cmd(HostState& s, cmd::SetForceRelay&& c, const Now& now);
void on_cmd(HostState& s, cmd::SetCameraUnattended&& c, const Now& now);
void on_cmd(HostState& s, cmd::SetClipSync&& c, const Now& now);
void on_cmd(HostState& s, cmd::SetOwnDevicesNoPassword&& c, const Now& now);
void on_cmd(HostState& s, cmd::SetMaskPasswords&& c, const Now& now);
void on_cmd(HostState& s, cmd::SetFinance&& c, const Now& now);
void on_cmd(HostState& s, cmd::SetMaskOwn&& c, const Now& now);
void on_cmd(HostState& s, cmd::SetFinanceList&& c, const Now& now);
void on_cmd(HostState& s, cmd::SetInviteOnly&& c, const Now& now);
void on_cmd(HostState& s, cmd::ApplyHostSettings&& c, const Now& now);
void on_cmd(HostState& s, cmd::SetIdleProtection&& c, const Now& now);
void on_cmd(HostState& s, cmd::LoadPrivacyStore&& c, const Now& now);
// Puts `key` into `host_settings`, replacing an earlier value and keeping the keys in order.
void host_put_setting(HostState& s, std::string_view key, json::Value value);
// Writes the banking settings file once its path is known.
void host_finance_save(HostState& s);
// The host's privacy choices as the privacy guard takes them, and handing them over.
platform::PrivacySettings host_privacy_settings(const HostState& s);
void host_apply_privacy(HostState& s);
// The banking settings file; none when it is missing, unreadable or malformed.
std::optional<PrivacyStore> load_privacy_store(const std::filesystem::path& path);
// The signed banking-site list, when the check takes it or finds it only not newer than the one in force.
std::optional<std::array<std::string, 3>> keep_signed_list(const HostState& s,
                                                           const std::optional<std::array<std::string, 3>>& list);

// Restart window: forgets the saved restart window of the session's viewer (the file "restart-grace.json" in the
// data folder). True when `path` held a window for `from_id` and was removed.
void host_grace_cancel(HostState& s, std::string_view session_id);
bool grace_file_forget_viewer(const std::filesystem::path& path, std::string_view from_id);

// Refuses a request of a blocked device or technician account before any session record exists.
void host_refuse_blocked(HostState& s, std::string_view session_id, std::string_view from_id,
                         std::string_view from_name);
// The technician facts as the host keeps them: bounded names, a plain country code, a well-formed account id.
signal::TechInfo clean_tech_info(signal::TechInfo tech);

// Relays: the choice among the registration's relays, the `relays` event, the measurements and the ICE servers of
// a new session.
using RelayPings = std::vector<std::pair<std::string, std::chrono::milliseconds>>;
const signal::RelayInfo* pick_relay(const std::vector<signal::RelayInfo>& relays, std::string_view preferred,
                                    const RelayPings& pings);
void host_publish_relays(HostState& s);
void host_emit_relays(HostState& s);

// Network settings (network.cpp): the port sessions bind, the port-mapping task started, replaced or stopped, the
// `network` event when UPnP is off, and the relays again when the preferred one changed. A direct port below 1024
// counts as none.
void host_emit_network(HostState& s, std::string relay, std::uint16_t direct_port, bool upnp);
// Waits for `earlier` (the reaper before), then for the stopped task; the next mapping task waits for it.
rt::Awaitable<void> upnp_task_reaper(std::optional<rt::Task> earlier, rt::Task stopped);
void on_cmd(HostState& s, cmd::SetNetwork&& c, const Now& now);
std::vector<session::IceServer> host_session_ice_servers(HostState& s);
// The server's `bye`: with an authorisation instant it also says `authorized` and the whole seconds since.
signal::signal_out::Bye bye_message(std::string_view session_id, std::string_view reason,
                                    std::optional<rt::TimePoint> authorized_at, rt::TimePoint now);

// Reconnect windows of a restart or an update: loading a window file (removed as soon as it is read) and the
// cancellation of a restart window from the computer's side.
void host_grace_load(HostState& s, const std::filesystem::path& path, const Now& now);
// The Unix time of the last boot ("btime" of /proc/stat), 0 when unknown.
std::uint64_t read_boot_time();

// Unattended password (pake.cpp). The device keys that proved the password live in "pake-keys.json" of the data
// folder, by viewer device ID; `pake_key_known` is true only for that exact pair.
bool pake_key_known(const HostState& s, std::string_view from_id, std::string_view key);
void pake_key_store(const HostState& s, std::string_view from_id, std::string_view key);
// Starts the password exchange for the hello and sends the opening to the session; false when the stored hash
// cannot run it (the hello then goes to the person at the computer).
bool host_pake_start(HostState& s, const session::to_host::Hello& h, const Now& now);
// The viewer's answer to the opening: counted and decided once, only while the hello is awaited.
void host_on_pake_reply(HostState& s, session::to_host::PakeReply&& m, const Now& now);
// Restart and update windows (grace.cpp): the restart window a session asks for before the computer restarts,
// and the windows written before an update and loaded after it.
void host_grace_save_restart(HostState& s, std::string_view session_id, const Now& now);
void on_cmd(HostState& s, cmd::PrepareUpdate&& c, const Now& now);
void on_cmd(HostState& s, cmd::LoadUpdateGrace&& c, const Now& now);

}  // namespace pontra::host
