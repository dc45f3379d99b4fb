#pragma once

// The host service's state: one plain record owned by the host task and handed by reference to every handler.
// Only the cells in `cells`, `registry`, `service_cell`, `upnp` and the sessions' activity records are shared with
// other tasks; they carry their own locks or atomics.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "crypto/identity.hpp"
#include "crypto/pake.hpp"
#include "engine/account/account_state.hpp"
#include "engine/account/api_client.hpp"
#include "engine/blocked/blocked_devices.hpp"
#include "engine/channels/channels.hpp"
#include "engine/host/deps.hpp"
#include "engine/host/event.hpp"
#include "engine/host/records.hpp"
#include "engine/identity/unattended_auth.hpp"
#include "engine/net_traversal/upnp_state.hpp"
#include "engine/rt/channel.hpp"
#include "engine/rt/task.hpp"
#include "engine/rt/watch.hpp"
#include "engine/signal/client.hpp"
#include "engine/signal/incoming.hpp"
#include "engine/signal/messages.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::host {

inline constexpr std::string_view kLogTarget = "krv_core::host";

// The instant a handler works with: monotonic for deadlines, wall-clock for Unix times.
struct Now {
  rt::TimePoint mono;
  util::Clock::wall_time_point wall;
  static Now of(const util::Clock& c) { return Now{c.now(), c.wall()}; }
};

namespace phase {
// Awaiting the viewer's hello; `preset` is consent already given at the computer.
struct AwaitHello {
  std::optional<session::Perm> preset;
};
struct AwaitConsent {};
// Accepted, waiting for the server to confirm it.
struct AwaitServer {
  session::Perm perm;
  bool remember = false;
};
struct Active {};
}  // namespace phase

using SessionPhase = std::variant<phase::AwaitHello, phase::AwaitConsent, phase::AwaitServer, phase::Active>;

// The help ticket a session's admission consumed, with its expiry in Unix seconds.
struct HelpTicketUse {
  std::string ticket;
  std::uint64_t expires_at = 0;
};

// The host's record of one session, under its session ID.
struct SessionEntry {
  // Peer
  std::string from_id;
  std::string from_name;
  std::optional<std::string> from_alias;
  std::optional<std::string> account;
  std::optional<std::string> message;
  std::optional<std::uint64_t> alias_prev_until;
  std::optional<signal::TechInfo> tech;
  std::optional<signal::NetInfo> net;
  std::optional<signal::Invite> via_invite;
  bool own_device = false;
  std::optional<std::string> own_device_code;
  // Progress
  SessionPhase state;
  std::optional<rt::TimePoint> deadline;
  std::optional<rt::TimePoint> limit_deadline;
  // Grant
  std::optional<session::Perm> granted;
  std::optional<rt::TimePoint> accepted_at;  // a help-request session accepted at the computer
  // Link to the session task
  rt::Sender<session::SessionCmd> cmd;
  std::shared_ptr<session::Activity> activity = std::make_shared<session::Activity>();
  // Guard flags
  bool guest = true;
  bool owner_session = false;
  bool full_control = false;
  std::optional<bool> finance_applied;
  // Incoming request
  std::optional<bool> unattended_allow;  // the server's verdict on this computer's allow list
  bool identity_warning = false;         // alias changed recently, ID restored or key changed within 7 days
  bool key_change_only = false;          // the key changed within 7 days and nothing else
  // Admission and authorisation
  std::optional<std::string> from_pub;    // the viewer key the server announced with the request
  std::optional<std::string> device_key;  // the viewer key the hello carried
  std::string hello_name;
  std::optional<std::string> consent_basis;  // "help_ticket", "unattended", "reconnect" or "resumed"
  bool basis_not_unattended = false;
  bool unattended_invite = false;  // an unattended invitation admitted the session
  std::optional<HelpTicketUse> help_ticket;
  std::optional<std::string> owner_basis;  // the password identity the session was admitted under
  bool accepted_at_computer = false;
  bool limit_warned = false;

  // Session messages, control commands and the tick
  bool trust_asked = false;
  bool trust_answered = false;  // the person at the computer answered the request; it is answered once
  bool weak_reported = false;
  bool idle_warned = false;

  // Unattended password: the exchange opened for the hello, until the viewer answers it
  std::optional<crypto::PakeHostPending> pake_pending;

  bool active() const { return std::holds_alternative<phase::Active>(state); }
};

// What is kept of a session after its end, for later reports that name it.
struct EndedSession {
  std::string from_id;
  std::string from_name;
  std::optional<std::string> from_alias;
  std::optional<std::string> message;
  std::optional<signal::TechInfo> tech;
  bool owner_authority = false;
  rt::TimePoint ended_at;
};

// A session the host ended, remembered so that a late bye of its viewer still counts.
struct HostEndedSession {
  std::string from_id;
  rt::TimePoint ended_at;
};

// A window in which a viewer device may come back without acceptance: open while at most 120 s have passed since
// `since` (which may lie in the future for a window loaded from a file).
struct ReconnectWindow {
  std::optional<std::string> key;
  std::optional<std::string> owner_basis;
  session::Perm perm;
  rt::TimePoint since;
};

// The last scam report built for a session, sent again as it is when the ended session is reported once more.
struct ScamReport {
  std::string from_id;
  account::Report report;
  bool blocked = false;
};

// The last abuse report made for a session.
struct AbuseReport {
  std::string from_id;
  std::string reason;
  std::string details;
  bool blocked = false;
};

class SleepInhibitor;

struct UpnpTask {
  rt::WatchSender<bool> stop;
  rt::Task task;
  std::uint16_t port = 0;  // the local port the task maps
};

struct HostState {
  HostDeps deps;

  // Channels
  rt::Sender<HostEvent> events;
  rt::Sender<signal::SignalOut> signal_tx;
  rt::Sender<session::SessionToHost> to_host_tx;

  // Shared handles
  std::shared_ptr<const crypto::IdentityKey> identity;
  std::string identity_pub;  // unpadded base64url
  SharedCells cells;
  // The address, credentials and cells the signalling client works with: computer name, allow list, ID
  // protection and the request to register again.
  signal::SignalConfig signal_config;
  std::shared_ptr<session::ServiceCell> service_cell;
  std::shared_ptr<session::SessionRegistry> registry = std::make_shared<session::SessionRegistry>();

  // Identity and registration
  std::optional<std::string> device_id;
  std::optional<signal::TurnInfo> turn;
  std::string preferred_relay;
  std::vector<std::string> default_ice_servers;
  bool invite_only_unconfirmed = false;
  identity::UnattendedAuth unattended;  // the unattended-access password and its failure counters

  // Sessions
  std::map<std::string, SessionEntry, std::less<>> sessions;
  std::map<std::string, HostEndedSession, std::less<>> host_ended_sessions;
  std::set<std::string, std::less<>> lock_after_sessions;
  std::uint64_t tick_count = 0;

  // Session messages, control commands and the tick
  std::optional<rt::TimePoint> restart_grace_saved_at;

  // Persistent lists
  blocked::BlockedStore blocked;
  std::optional<std::filesystem::path> journal_dir;

  // Settings pushed by the shell
  bool keep_awake = true;
  bool mask_passwords = false;
  bool mask_own = false;
  bool finance_on = true;
  bool finance_own = false;
  bool lock_after_last = false;
  std::chrono::seconds idle_limit{1800};
  bool force_relay = false;

  // Guard state
  bool masking_active = false;
  bool finance_active = false;
  bool keep_awake_active = false;
  // Applies keep-awake on the runtime's blocking pool; made at the first change on a runtime.
  std::shared_ptr<SleepInhibitor> sleep_inhibitor;
  bool session_was_running = false;
  bool updating = false;

  // Records: the lists loaded by the shell's commands, and the reconnect windows
  std::map<std::string, LocalInvite, std::less<>> invites;
  std::optional<std::filesystem::path> invites_path;
  // Set when `invites.json` could not be read; while it is left in place, nothing is saved over it.
  std::optional<util::UnreadableFile> invites_unreadable;
  TrustedStore trusted;
  std::optional<std::filesystem::path> passes_path;
  std::map<std::string, ReconnectWindow, std::less<>> reconnect_windows;

  // Admission and authorisation
  std::map<std::string, EndedSession, std::less<>> recent_ended;
  std::map<std::string, std::uint64_t, std::less<>> help_tickets;  // ticket to expiry in Unix seconds
  bool own_devices_no_password = false;
  bool own_device_files = true;
  // This computer's sound may go to viewers; each session still needs its own "audio" permission.
  bool host_audio = true;
  bool camera_unattended = false;
  bool clip_send = true;
  bool clip_receive = true;
  std::vector<std::string> revealed_sites;    // banking sites revealed at the computer, in that order
  std::vector<std::uint64_t> masked_windows;  // windows masked from viewers at the computer, in that order

  // Settings and lists pushed by the shell: the settings viewers may read (an object in key order), the signed
  // banking-site list in force (list, signature, key, exactly as received) and the banking settings file, saved
  // only once the shell has named it
  json::Value host_settings = json::Value::object();
  std::optional<std::array<std::string, 3>> finance_list;
  std::optional<std::filesystem::path> privacy_store_path;

  // Network: the port sessions may lease, shared with the port-mapping task and the sessions' leases
  std::shared_ptr<net_traversal::UpnpState> upnp = std::make_shared<net_traversal::UpnpState>();
  std::uint16_t upnp_port = 0;
  std::string upnp_tag;  // marks this device's mappings on the router
  std::optional<UpnpTask> upnp_task;
  std::optional<rt::Task> upnp_removal;  // the reaper: ends once every stopped task has removed its mappings

  // Account binding, stored in account.json once `account_path` is known
  std::optional<std::uint64_t> attestation;  // expiry (Unix seconds) of the server's attestation of the account
  std::optional<std::string> account_pub;
  std::optional<std::string> account_hash;
  bool logged_out = false;
  std::optional<std::filesystem::path> account_path;
  std::optional<signal::OwnerSig> last_account_cert;  // the attestation of the last registration

  // Reports and service calls: the last scam and abuse report per session (in memory, emptied whole at 20) and
  // the time stamp of the last trusted-device proof
  std::map<std::string, ScamReport, std::less<>> scam_reports;
  std::map<std::string, AbuseReport, std::less<>> abuse_reports;
  std::uint64_t trusted_proof_ts = 0;
};

}  // namespace pontra::host
