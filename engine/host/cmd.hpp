#pragma once

// `HostCmd`: a request from the shell to the host service, 79 kinds in catalogue order (the variant index is the
// kind's number). A kind that needs an answer carries the sending end of a one-shot reply; the handling answers it
// exactly once, and a command dropped unapplied closes it, which the waiting side sees as "channel closed".

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/blocked/blocked_devices.hpp"
#include "engine/channels/channels.hpp"
#include "engine/host/records.hpp"
#include "engine/protocol/perm.hpp"
#include "engine/rt/oneshot.hpp"
#include "engine/signal/records.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"

namespace pontra::host {

template <class T>
using Reply = rt::OneshotSender<T>;

// The answer "ok" of a reply that carries nothing else.
struct Ok {
  bool operator==(const Ok&) const = default;
};

// Where a recording of this computer's screen goes; the session's own record, handed on unchanged.
using RecordingTarget = session::session_cmd::RecordingTarget;

// The account pinning request: a certificate to pin, or a service address and token to confirm the binding.
struct AccountPinRequest {
  std::optional<std::string> api;  // none: derived from the signalling address
  std::optional<std::string> token;
  std::optional<std::string> account_pub;
  std::optional<signal::OwnerSig> cert;
  std::optional<std::string> enroll_token;
  bool confirm_only = false;
};

// The host's security settings as the settings view mirrors them.
struct SecurityState {
  std::vector<std::string> unattended_allow;
  bool own_devices_no_password = false;
  bool own_device_files = false;
  bool password_set = false;
  bool bound = false;
  bool camera_unattended = false;
  bool operator==(const SecurityState&) const = default;
};

// The answer of a service HTTP call passed through for the pages.
struct ApiReply {
  std::uint16_t status = 0;
  json::Value body;
};

struct NetworkSettings {
  std::optional<std::string> preferred_relay;
  std::uint16_t manual_port = 0;  // below 1024: automatic
  bool upnp = false;
};

// One named part of the log tail of the problem report.
struct LogPart {
  std::string name;
  std::string text;
};

struct ShareableWindow {
  std::uint64_t id = 0;
  std::string app;
  std::string title;
  bool masked = false;
};

// The answer to an abuse report; `error` is absent on success.
struct BlockResult {
  bool blocked = false;
  std::optional<std::string> error;
  bool operator==(const BlockResult&) const = default;
};

// A remembered computer as the list shows it: its key ("invite:<id>" for one admitted through an invitation, else
// the viewer's device ID), with which it is revoked, and its record.
using TrustedEntry = std::pair<std::string, Trusted>;

struct HostCmd;

namespace cmd {

struct Accept {
  std::string session;
  session::Perm perm;
};
struct Reject {
  std::string session;
};
struct End {
  std::string session;
};
struct SetPermission {
  std::string session;
  session::Perm perm;
};
struct SendChat {
  std::string session;
  std::string text;
};
struct SetPassword {
  std::optional<std::string> password;  // plain text: never log it
};
struct SetPasswordHash {
  std::optional<std::string> hash;
};
struct SetAllowList {
  std::vector<std::string> entries;
};
struct RecentRemoteInput {
  std::uint64_t window_ms = 0;
  Reply<bool> reply;
};
struct PrepareUpdate {
  std::string path;
  Reply<std::uint64_t> reply;  // the number of reconnect entries saved
};
struct LoadUpdateGrace {
  std::string path;
};
struct UnsupportedRequest {
  std::string first;
  std::string second;
  Reply<Result<void>> reply;
};
struct AcceptAndRemember {
  std::string session;
  session::Perm perm;
};
struct CancelTransfer {
  std::string session;
  std::uint32_t id = 0;
};
struct AnswerFileRequest {
  std::string session;
  std::uint32_t id = 0;
  bool allow = false;
};
struct SetOwnDeviceFiles {
  bool on = false;
};
struct RegisterInvite {
  LocalInvite invite;
};
struct HelpTicket {
  std::string ticket;
  std::uint64_t expires_at = 0;  // Unix seconds
  Reply<Result<void>> reply;
};
struct DisableInputGuard {
  std::string session;
};
struct RevokePass {
  std::string from_id;
};
struct SetPassesPath {
  std::string path;
};
struct EndAndRevoke {
  std::string session;
};
struct ReportScam {
  std::string session;
  bool is_admin = false;
};
struct UnblockDevice {
  std::string from_id;
  Reply<Result<void>> reply;
};
struct BlockedList {
  Reply<std::vector<blocked::BlockedDevice>> reply;
};
struct HostRecord {
  std::string session;
  std::optional<RecordingTarget> recording;  // none: stop
};
struct ForgetInvite {
  std::string invite_id;
};
struct LoadTrusted {
  std::string path;
};
struct LoadPrivacyStore {
  std::string path;
};
struct TrustedList {
  Reply<std::vector<TrustedEntry>> reply;
};
struct SecuritySync {
  Reply<SecurityState> reply;
};
struct PinAccount {
  AccountPinRequest request;
  Reply<Result<void>> reply;
};
struct UnpinAccount {};
struct LoadAccount {
  std::string path;
};
struct AccountFileChanged {};
struct LoadInvites {
  std::string path;
};
struct SetKeepAwake {
  bool on = false;
};
// Something at the computer changed what the screen capture may do (a permission given): every running session
// tries its capture again at once.
struct RefreshCapture {};
struct SetConsole {
  bool on = false;
};
struct SetForceRelay {
  bool on = false;
};
// Applies `command` and then answers ok, so the caller knows the command has taken effect.
struct Sync {
  std::unique_ptr<HostCmd> command;
  Reply<Ok> reply;
};
struct SetHostAudio {
  bool on = false;
};
struct SetCameraUnattended {
  bool on = false;
};
struct CameraFrame {
  std::string session;
  std::vector<std::uint8_t> jpeg;
};
struct CameraStop {
  std::string session;
  std::string reason;
};
struct CameraAvailable {
  bool on = false;
};
struct SetNetwork {
  NetworkSettings settings;
};
struct SetClipSync {
  bool send = false;
  bool receive = false;
};
struct IdentityPub {
  Reply<std::string> reply;
};
struct TrustedProof {
  std::string token;
  Reply<std::optional<json::Value>> reply;  // none for a token of the wrong form
};
struct InviteApi {
  std::string method;
  std::string path;
  std::optional<json::Value> body;
  Reply<Result<ApiReply>> reply;
};
struct LogTail {
  std::uint64_t max_bytes = 0;
  Reply<std::vector<LogPart>> reply;
};
struct SetAlias {
  std::string field;  // "name" or "alias"
  std::string value;
  Reply<Result<ApiReply>> reply;
};
struct TrustedRevoke {
  std::string id;
};
struct SetOwnDevicesNoPassword {
  bool on = false;
};
struct SetMaskPasswords {
  bool on = false;
};
struct SetFinance {
  bool on = false;
  bool own = false;
};
struct SetMaskOwn {
  bool on = false;
};
struct FinanceShow {
  std::string site;
};
// The three texts of a signed banking-site list.
struct SetFinanceList {
  std::string list;
  std::string sig;
  std::string key;
};
struct AnswerModuleRequest {
  std::string session;
  std::uint32_t id = 0;
  bool allow = false;
};
struct SetVoiceVolume {
  std::string session;
  std::uint8_t volume = 0;
};
struct VoiceMicOff {
  std::string session;
};
struct AnswerRequest {
  std::string session;
  std::string answer;
  std::uint32_t id = 0;
};
struct GuardState {
  bool on = false;
};
struct AnswerTrustRequest {
  std::string session;
  bool allow = false;
};
struct CloseConsole {
  std::string session;
};
struct SetInviteOnly {
  bool on = false;
  bool retry = false;
};
struct ApplyHostSettings {
  json::Value settings;
};
struct MaskWindow {
  std::uint64_t window = 0;
  bool on = false;
};
struct ListWindows {
  Reply<std::vector<ShareableWindow>> reply;
};
struct SetJournalDir {
  std::string path;
};
// The journal files with their summaries, newest first, as the journal lists them.
struct JournalList {
  Reply<json::Value> reply;
};
// One page {entries, next} of a journal file, or an error object.
struct JournalRead {
  std::string file;
  std::uint64_t offset = 0;
  Reply<json::Value> reply;
};
struct SetIdleProtection {
  std::chrono::seconds idle{0};
  bool lock_after = false;
};
struct StayConnected {
  std::string session;
};
struct CancelLockAfter {
  std::string session;
};
struct ReportAbuse {
  std::string session;
  std::string reason;
  std::string details;
  bool is_admin = false;
  Reply<BlockResult> reply;
};
// Blocks a device the person at the computer picked from a list (a past session, a remembered computer), with
// the name that list showed. Fails "bad_device_id" when `from_id` is not a device ID.
struct BlockDevice {
  std::string from_id;
  std::string name;
  Reply<Result<void>> reply;
};
struct Shutdown {};

}  // namespace cmd

using HostCmdVariant = std::variant<
    cmd::Accept, cmd::Reject, cmd::End, cmd::SetPermission, cmd::SendChat, cmd::SetPassword, cmd::SetPasswordHash,
    cmd::SetAllowList, cmd::RecentRemoteInput, cmd::PrepareUpdate, cmd::LoadUpdateGrace, cmd::UnsupportedRequest,
    cmd::AcceptAndRemember, cmd::CancelTransfer, cmd::AnswerFileRequest, cmd::SetOwnDeviceFiles, cmd::RegisterInvite,
    cmd::HelpTicket, cmd::DisableInputGuard, cmd::RevokePass, cmd::SetPassesPath, cmd::EndAndRevoke, cmd::ReportScam,
    cmd::UnblockDevice, cmd::BlockedList, cmd::HostRecord, cmd::ForgetInvite, cmd::LoadTrusted, cmd::LoadPrivacyStore,
    cmd::TrustedList, cmd::SecuritySync, cmd::PinAccount, cmd::UnpinAccount, cmd::LoadAccount, cmd::AccountFileChanged,
    cmd::LoadInvites, cmd::SetKeepAwake, cmd::SetConsole, cmd::SetForceRelay, cmd::Sync, cmd::SetHostAudio,
    cmd::SetCameraUnattended, cmd::CameraFrame, cmd::CameraStop, cmd::CameraAvailable, cmd::SetNetwork,
    cmd::SetClipSync, cmd::IdentityPub, cmd::TrustedProof, cmd::InviteApi, cmd::LogTail, cmd::SetAlias,
    cmd::TrustedRevoke, cmd::SetOwnDevicesNoPassword, cmd::SetMaskPasswords, cmd::SetFinance, cmd::SetMaskOwn,
    cmd::FinanceShow, cmd::SetFinanceList, cmd::AnswerModuleRequest, cmd::SetVoiceVolume, cmd::VoiceMicOff,
    cmd::AnswerRequest, cmd::GuardState, cmd::AnswerTrustRequest, cmd::CloseConsole, cmd::SetInviteOnly,
    cmd::ApplyHostSettings, cmd::MaskWindow, cmd::ListWindows, cmd::SetJournalDir, cmd::JournalList, cmd::JournalRead,
    cmd::SetIdleProtection, cmd::StayConnected, cmd::CancelLockAfter, cmd::ReportAbuse, cmd::BlockDevice,
    cmd::Shutdown, cmd::RefreshCapture>;

// A struct rather than an alias so that `cmd::Sync` can box one.
struct HostCmd : HostCmdVariant {
  using HostCmdVariant::HostCmdVariant;
  HostCmd(HostCmd&&) noexcept = default;
  HostCmd& operator=(HostCmd&&) noexcept = default;
  std::size_t kind() const noexcept { return index(); }
};

inline constexpr std::size_t kHostCmdKinds = std::variant_size_v<HostCmdVariant>;
static_assert(kHostCmdKinds == 80);

}  // namespace pontra::host
