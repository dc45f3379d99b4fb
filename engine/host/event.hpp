#pragma once

// `HostEvent`: what the host service tells the shell, 44 kinds in catalogue order, and their JSON form for the
// pages: one object whose "type" comes first and holds the kind's tag, then the kind's fields in order. An absent
// optional is written as null (never left out) and a number that is not finite as null. A few kinds carry a value
// the shell keeps for itself and the JSON form leaves out (noted at the field).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/net_traversal/upnp_state.hpp"
#include "engine/protocol/perm.hpp"
#include "engine/signal/incoming.hpp"
#include "engine/signal/records.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/json_writer.hpp"

namespace pontra::host {

namespace event {

struct Registered {
  std::string id;
  std::optional<std::string> alias;
  bool invite_only_unconfirmed = false;
};
struct SignalDisconnected {
  std::uint64_t retry_in_secs = 0;
};
struct SignalError {
  std::string code;
  std::string msg;  // for the shell's log only
};
struct IncomingRequest {
  std::string session;
  std::string from_id;
  std::string from_name;
  std::optional<std::string> from_alias;
  bool alias_changed_recently = false;
  std::optional<std::uint64_t> alias_prev_until;
  bool own_device = false;
  std::optional<std::string> message;
  std::optional<signal::Invite> via_invite;
  std::optional<signal::TechInfo> tech;
  std::optional<signal::NetInfo> net;
};
struct SessionStarted {
  std::string session;
  std::string from_name;
  bool trusted = false;
  session::Perm perm;
  std::string access;
  std::optional<std::string> account;
  bool masking_partial = false;  // password windows of some programs cannot be covered on this desktop
};
struct PermChanged {
  std::string session;
  session::Perm perm;
};
struct SessionEnded {
  std::string session;
  std::string reason;
};
struct Chat {
  std::string session;
  std::string text;
};
struct Draw {
  std::string session;
  std::string from_name;
  std::optional<std::uint32_t> screen;
  std::optional<std::array<double, 4>> rect;  // x, y, width, height
  std::uint32_t id = 0;
  std::vector<std::pair<double, double>> pts;
  bool end = false;  // for the shell only
};
struct PermissionMissing {
  std::string kind;
};
struct Transfer {
  std::string session;
  std::uint32_t id = 0;
  std::string direction;
  std::string kind;
  std::vector<std::pair<std::string, std::uint64_t>> files;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string state;
};
struct Recording {
  std::string session;
  std::string from_id;
  bool on = false;
};
struct Camera {
  std::string session;
  bool on = false;
  std::string from_name;
};
struct Resumed {
  std::string session;
  std::string from_id;
  std::string from_name;
};
struct LocalRecording {
  std::string session;
  bool on = false;
  std::vector<std::string> files;
  std::string gaps;  // a write failed, its code: the recording has gaps
};
using Network = net_traversal::NetworkEvent;
struct Relays {
  std::vector<signal::RelayInfo> relays;
  std::optional<std::string> active;
};
struct Wallpaper {
  std::string session;
  bool hidden = false;
};
struct SessionLimit {
  std::string session;
  std::uint64_t left_secs = 0;
};
struct SessionSummary {
  std::string session;
  json::Value summary;
};
struct InputGuardSuspicious {
  std::string session;
};
struct PrivacyAlert {
  std::string session;
  std::string app;
  bool remote = false;
};
struct ModuleRequest {
  std::string session;
  std::uint32_t id = 0;
  std::string module;
  json::Value args;
};
struct TrustRequest {
  std::string session;
  std::string from_id;
  std::string from_name;
};
struct DiagUpload {
  std::string session;
  std::string reason;
};
struct InviteDenied {
  std::string invite_id;
  std::string from_id;
  std::string from_name;
  std::string reason;
};
struct ModuleState {
  std::string session;
  std::uint32_t id = 0;
  std::string module;
  std::string state;
  std::optional<std::string> detail;
  std::optional<std::string> result;
};
struct Voice {
  std::string session;
  bool speaker = false;
  bool mic = false;
};
struct BitlockerKeyRequest {
  std::string session;
  std::uint32_t id = 0;
  std::string drive;
};
struct BitlockerKeyShow {
  std::string session;
  std::uint32_t id = 0;
  std::string drive;
  bool can_send = false;
  std::string value;  // the recovery key, shown only at the computer
};
struct BitlockerKeyState {
  std::string session;
  std::uint32_t id = 0;
  std::string state;
};
struct HostSettingsChanged {
  std::string session;
  std::string from_name;
  std::vector<std::string> changed;
  json::Value settings;  // the new settings, kept by the shell
};
struct PrivacyAlertEnded {
  std::string session;
  std::string app;
};
struct FinanceAlert {
  std::string session;
  std::string site;
};
struct FinanceAlertEnded {
  std::string session;
  std::string site;
};
struct UpdateAvailable {
  std::string version;
};
struct HelpRequest {
  std::string id;
  std::string category;
  std::string excerpt;
};
struct SupportRequest {
  std::string id;
  std::string device;
  std::string name;
};
// An idle warning with the seconds left, or the warning withdrawn (unset).
struct IdleWarning {
  std::string session;
  std::optional<std::uint64_t> left_secs;
};
struct LockAfter {
  std::string session;
  bool on = false;
};
struct ConsoleAllowed {
  bool on = false;
};
struct ScamReported {
  std::string session;
  std::string from_id;
  bool sent = false;
  bool blocked = false;
};
struct BlockedAttempt {
  std::string from_id;
  std::string from_name;
};
// A list file could not be read at load, so the list starts empty: "blocked", "trusted" or "invites".
struct ListUnreadable {
  std::string list;
  std::string path;                     // shell only: the file that was read
  std::optional<std::string> moved_to;  // shell only: where it was moved; none: left in place, never saved over
};
// The session's screen capture could not start: the failure's text; empty once it works again.
struct CaptureState {
  std::string session;
  std::string state;
};

}  // namespace event

using HostEvent =
    std::variant<event::Registered, event::SignalDisconnected, event::SignalError, event::IncomingRequest,
                 event::SessionStarted, event::PermChanged, event::SessionEnded, event::Chat, event::Draw,
                 event::PermissionMissing, event::Transfer, event::Recording, event::Camera, event::Resumed,
                 event::LocalRecording, event::Network, event::Relays, event::Wallpaper, event::SessionLimit,
                 event::SessionSummary, event::InputGuardSuspicious, event::PrivacyAlert, event::ModuleRequest,
                 event::TrustRequest, event::DiagUpload, event::InviteDenied, event::ModuleState, event::Voice,
                 event::BitlockerKeyRequest, event::BitlockerKeyShow, event::BitlockerKeyState,
                 event::HostSettingsChanged, event::PrivacyAlertEnded, event::FinanceAlert, event::FinanceAlertEnded,
                 event::UpdateAvailable, event::HelpRequest, event::SupportRequest, event::IdleWarning,
                 event::LockAfter, event::ConsoleAllowed, event::ScamReported, event::BlockedAttempt,
                 event::ListUnreadable, event::CaptureState>;

static_assert(std::variant_size_v<HostEvent> == 45);

// The "type" tag of the event's kind.
std::string_view host_event_type(const HostEvent& e) noexcept;

// The JSON form for the pages, written into a writer positioned for a value, or as compact text.
void write_host_event(json::Writer& w, const HostEvent& e);
std::string host_event_json(const HostEvent& e);

// What an invitation leaves of the permissions asked for; a help invitation never draws or records. Without an
// invitation the permissions stay as asked.
session::Perm invite_narrowed(const session::Perm& p, const std::optional<signal::Invite>& invite);

// The members "via_invite", "tech" and "net" of an incoming request, each its object or null; the shell's session
// records write them the same way. "via_invite" ends with "allows": every flag that accepting can grant at most,
// so the consent window shows the invitation's limits as the host applies them.
void write_via_invite(json::Writer& w, const std::optional<signal::Invite>& v);
void write_tech(json::Writer& w, const std::optional<signal::TechInfo>& t);
// The technician facts alone: eight keys ending with "other_country" (null when unknown, which the consent window
// reads for its other-country warning); "acct", "terms" and "terms_v" follow only when present.
void write_tech_info(json::Writer& w, const signal::TechInfo& t);
void write_net(json::Writer& w, const std::optional<signal::NetInfo>& n);

}  // namespace pontra::host
