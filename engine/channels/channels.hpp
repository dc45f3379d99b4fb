#pragma once

// The two channels between the host service and its sessions, and what a session starts from.
//
// - `SessionCmd` flows into one session's event loop: from the host service, from the session's own channel
//   readers (viewer requests forwarded unchanged in their fields) and from its request tasks.
// - `SessionToHost` flows from every session (and the host's side tasks) into the host service.
// - `SessionArgs` is moved whole into a new session task by the session spawner.
//
// Both channels are unbounded `rt::Channel`s: a send never waits, keeps its sender's order, and hands the message
// back when the receiver is gone; callers drop such a message without a word, and a one-shot reply inside it closes
// for the side that waits on it.
//
// The host's names for the kinds it sends, where they differ from the session's:
//   Control -> SendJson / ForwardJson     Pake -> SendJson (the opening message is passed through unchanged)
//   RequestAnswer -> Answer               Answer (text) -> RequestText
//   Authorized -> Authorize               Permissions -> SetPerm
//   Banking -> FinanceGuard               RevealSite -> FinanceShown
//   CameraOff -> CameraStop               MicOff -> VoiceMicOff
//   Journal -> Event                      Close -> Bye
//   CloseConsole -> ConsoleClose          CancelTransfer -> TransferCancel
//   HostRecord -> HostRecording           FilesFromHostNoAsk -> OwnDeviceFiles
//   FileManagerNoAsk -> FmWithoutConsent  DisableInputGuard -> WindowGuardOff
// The session's own signalling (its answer and ICE candidates) does not pass through the host service: it goes
// straight to the signalling client on `SessionArgs::signal_tx`.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/protocol/perm.hpp"
#include "engine/protocol/viewer_msg.hpp"
#include "engine/rt/channel.hpp"
#include "engine/rt/oneshot.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/signal/messages.hpp"
#include "engine/signal/records.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"

namespace pontra::crypto {
class IdentityKey;
}
namespace pontra::platform {
class Platform;
}
namespace pontra::net_traversal {
class PortLease;
}

namespace pontra::session {

struct SessionShared;

namespace session_cmd {

// The signalling data of the viewer for this session, as the server relayed it.
struct Signal {
  json::Value data;
};
// A ready-made control message for the viewer, sent unchanged.
struct SendJson {
  json::Value message;
};
struct ForwardJson {
  json::Value message;
};
using ModuleRun = viewer_msg::ModuleRun;
// The answer of the person at the computer to the pending question `id`.
struct Answer {
  std::uint32_t id = 0;
  bool granted = false;
};
using Power = viewer_msg::Power;
using LockAfter = viewer_msg::LockAfter;
using ConsoleOpen = viewer_msg::ConsoleOpen;
using ConsoleRun = viewer_msg::ConsoleRun;
using ConsoleWindow = viewer_msg::ConsoleWindow;
// Close the remote console: the viewer names its `id` with the reason "viewer"; the host closes whichever console
// is open ("host" when closed at the computer, "disabled" when the console was switched off).
struct ConsoleClose {
  std::optional<std::uint32_t> id;
  std::string reason;
};
using PrivacyMode = viewer_msg::PrivacyMode;
using BitlockerKey = viewer_msg::BitlockerKey;
// A text answer of the person at the computer to request `id` (for example "hidden").
struct RequestText {
  std::uint32_t id = 0;
  std::string text;
};
using CursorMode = viewer_msg::CursorMode;
struct Waiting {
  std::optional<std::string> reason;
};
// The viewer is admitted; the session answers with "auth_ok". `resume_s` goes into that answer.
struct Authorize {
  Perm perm;
  std::optional<std::uint64_t> resume_s;
};
struct FullControl {
  bool on = false;
};
// The session was admitted as one of the owner's own devices; the session keeps it in its shared record.
struct OwnDevice {
  bool on = false;
};
struct InputGuard {
  bool on = false;
};
// Banking protection applies to this session.
struct FinanceGuard {
  bool on = false;
};
// A banking site revealed at the computer for the rest of this run.
struct FinanceShown {
  std::string site;
};
using Audio = viewer_msg::Audio;
struct HostAudio {
  bool allowed = false;
};
using Camera = viewer_msg::Camera;
using CameraAck = viewer_msg::CameraAck;
struct CameraOn {};
// One JPEG picture from the application's camera page.
struct CameraFrame {
  std::vector<std::uint8_t> jpeg;
};
struct CameraStop {
  std::string reason;
};
struct CameraUnattended {
  bool allowed = false;
};
using Voice = viewer_msg::Voice;
using VoiceMic = viewer_msg::VoiceMic;
struct VoiceMicAnswer {
  std::uint32_t id = 0;
  std::string reason;
};
struct VoiceVolume {
  std::uint8_t volume = 0;
};
struct VoiceMicOff {};
struct ClipPolicy {
  bool send = false;
  bool receive = false;
};
struct InputBlocked {
  std::string reason;
};
struct TextFocus {
  bool on = false;
};
// A journal ("consent", "privacy_manual") or timeline entry.
struct Event {
  std::string kind;
  json::Value data;
};
// The reason the session records for its end; the first one delivered wins.
struct EndReason {
  std::string reason;
};
// The viewer's last control message is "bye" with `text` (the host's short end code); the session stops.
struct Bye {
  std::string text;
};
struct SessionLimit {
  std::uint64_t left_secs = 0;
};
// An idle warning with the seconds left, or the warning withdrawn (unset).
struct Idle {
  std::optional<std::uint64_t> left_secs;
};
struct PakeConfirm {
  std::string confirm;
};
// The viewer is refused ("auth_denied"); the session ends shortly after.
struct Denied {
  std::string reason;
};
struct SetPerm {
  Perm perm;
};
struct Chat {
  std::string text;
};
// The set of masked windows changed at the computer; the session's privacy guard scans at once.
struct MasksChanged {};
// Show display `index` (`kAllDisplays` for all of them).
struct SelectDisplay {
  std::uint32_t index = 0;
};
using Displays = viewer_msg::Displays;
using Resize = viewer_msg::ResizeRequest;
struct ResizeReplay {};
struct CaptureRefresh {};
using Quality = viewer_msg::Quality;
using Vstats = viewer_msg::Vstats;
// Where the host's own recording of the session goes.
struct RecordingTarget {
  std::filesystem::path folder;
  std::string name;
};
// Start recording on this computer (with a target) or stop it (without).
struct HostRecording {
  std::optional<RecordingTarget> target;
};
using Diag = viewer_msg::Diag;
struct Updating {};
using Recording = viewer_msg::Recording;
using Wallpaper = viewer_msg::Wallpaper;
using FilesOffer = viewer_msg::FilesOffer;
struct FilesGet {
  std::uint32_t id = 0;
};
struct FilesCancel {
  std::uint32_t id = 0;
};
// A file-manager request of the viewer, whole.
struct Fm {
  std::variant<viewer_msg::FmList, viewer_msg::FmGet, viewer_msg::FmPut, viewer_msg::FmPutPart, viewer_msg::FmRename,
               viewer_msg::FmMkdir, viewer_msg::FmDelete, viewer_msg::FmCancel>
      request;
};
struct TransferCancel {
  std::uint32_t id = 0;
};
struct FileRequestAnswer {
  std::uint32_t id = 0;
  bool allow = false;
};
struct FilesOfferRefused {
  std::uint32_t id = 0;
  std::string reason;
};
// Files may be fetched from this computer without asking at the computer.
struct OwnDeviceFiles {
  bool on = false;
};
// The file manager may browse and write without asking at the computer.
struct FmWithoutConsent {
  bool on = false;
};
// The protection of the program's own windows is switched off for this session.
struct WindowGuardOff {};
// Locking this computer after the disconnect no longer applies ("cancel the lock" at the computer, or `input`
// taken away). The host service keeps the session among the locks planned for the end and leaves the answer to
// the session, which takes the plan back as the viewer's own "off" does: `to_host::LockAfter` off, which removes
// it there, and "lock_after" off to the viewer.
struct LockAfterOff {};
struct Stop {};

}  // namespace session_cmd

using SessionCmd = std::variant<
    session_cmd::Signal, session_cmd::SendJson, session_cmd::ForwardJson, session_cmd::ModuleRun, session_cmd::Answer,
    session_cmd::Power, session_cmd::LockAfter, session_cmd::LockAfterOff, session_cmd::ConsoleOpen,
    session_cmd::ConsoleRun, session_cmd::ConsoleWindow, session_cmd::ConsoleClose, session_cmd::PrivacyMode,
    session_cmd::BitlockerKey, session_cmd::RequestText, session_cmd::CursorMode, session_cmd::Waiting,
    session_cmd::Authorize, session_cmd::FullControl, session_cmd::OwnDevice, session_cmd::InputGuard,
    session_cmd::FinanceGuard, session_cmd::FinanceShown, session_cmd::Audio, session_cmd::HostAudio,
    session_cmd::Camera, session_cmd::CameraAck, session_cmd::CameraOn, session_cmd::CameraFrame,
    session_cmd::CameraStop, session_cmd::CameraUnattended, session_cmd::Voice, session_cmd::VoiceMic,
    session_cmd::VoiceMicAnswer, session_cmd::VoiceVolume, session_cmd::VoiceMicOff, session_cmd::ClipPolicy,
    session_cmd::InputBlocked, session_cmd::TextFocus, session_cmd::Event, session_cmd::EndReason, session_cmd::Bye,
    session_cmd::SessionLimit, session_cmd::Idle, session_cmd::PakeConfirm, session_cmd::Denied, session_cmd::SetPerm,
    session_cmd::Chat, session_cmd::MasksChanged, session_cmd::SelectDisplay, session_cmd::Displays,
    session_cmd::Resize, session_cmd::ResizeReplay, session_cmd::CaptureRefresh, session_cmd::Quality,
    session_cmd::Vstats, session_cmd::HostRecording, session_cmd::Diag, session_cmd::Updating, session_cmd::Recording,
    session_cmd::Wallpaper, session_cmd::FilesOffer, session_cmd::FilesGet, session_cmd::FilesCancel, session_cmd::Fm,
    session_cmd::TransferCancel, session_cmd::FileRequestAnswer, session_cmd::FilesOfferRefused,
    session_cmd::OwnDeviceFiles, session_cmd::FmWithoutConsent, session_cmd::WindowGuardOff, session_cmd::Stop>;

namespace to_host {

// From the host's account-pinning side tasks; `reply` (when present) is answered once by the handler.
struct AccountConfirm {
  std::optional<rt::OneshotSender<Result<void>>> reply;
  std::optional<signal::OwnerSig> attestation;
  bool needs_pin = false;
};
// The viewer's hello. `offer_fp` and `answer_fp` are the two fingerprint texts of the secured connection; `name`
// carries the viewer window token (the hello's "win" cut to 64 characters), by which the host replaces an older
// session of the same window; `device_key` is the viewer key whose statement verified for this connection.
struct Hello {
  std::string session;
  std::string offer_fp;
  std::string answer_fp;
  std::string name;
  std::optional<std::string> device_key;
  bool pake = false;
};
struct PakeReply {
  std::string session;
  std::string msg;
  std::string confirm;
};
struct Recording {
  std::string session;
  std::string from_id;
  bool on = false;
};
// One transfer update; `state` "progress" marks progress, other states are transitions.
struct Transfer {
  std::string session;
  std::string direction;
  std::string kind;
  std::vector<std::pair<std::string, std::uint64_t>> files;  // path and size in bytes
  std::string state;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint32_t id = 0;
};
struct Chat {
  std::string session;
  std::string text;
};
// `display` is the display the session shows, `kAllDisplays` for none in particular.
struct Draw {
  std::string session;
  std::vector<std::pair<double, double>> pts;
  std::uint32_t display = kAllDisplays;
  std::uint32_t id = 0;
  bool end = false;
};
struct Camera {
  std::string session;
  bool on = false;
};
struct Approval {
  std::string session;
  std::string module;
  json::Value args;
  std::uint32_t id = 0;
};
struct Voice {
  std::string session;
  bool speaker = false;
  bool mic = false;
};
struct RestartGrace {
  std::string session;
};
// A request's state for the application; absent detail and result stay absent (null) on the way there.
struct RequestState {
  std::string session;
  std::string module;
  std::string state;
  std::optional<std::string> detail;
  std::optional<std::string> result;
  std::uint32_t id = 0;
};
struct BitlockerRequest {
  std::string session;
  std::string drive;
  std::uint32_t id = 0;
};
// `value` is the recovery key, shown only at the computer: never log it.
struct BitlockerShow {
  std::string session;
  std::string drive;
  std::string value;
  std::uint32_t id = 0;
  bool can_send = false;
};
struct BitlockerState {
  std::string session;
  std::string state;
  std::uint32_t id = 0;
};
// The viewer's host-settings read (no `values`) or change.
struct HostSettings {
  std::string session;
  std::optional<json::Value> values;
};
struct BrowseRequest {
  std::string session;
  rt::OneshotSender<bool> reply;
};
struct TrustRequest {
  std::string session;
};
struct WeakSession {
  std::string session;
  std::string reason;
};
struct Wallpaper {
  std::string session;
  bool hidden = false;
};
struct LockAfter {
  std::string session;
  bool on = false;
};
struct Summary {
  std::string session;
  json::Value summary;
};
struct InputGuard {
  std::string session;
};
struct PrivacyAlert {
  std::string session;
  std::string app;
  bool remote = false;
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
struct HostRecording {
  std::string session;
  std::vector<std::string> files;
  bool on = false;
  // While on, at the first failed write of a streak: its short code ("no_space", "io_error", ...), the file has gaps;
  // "resumed" when writing goes on again.
  std::string gaps;
};
// The session task has ended, with its first recorded reason.
struct Ended {
  std::string session;
  std::string reason;
};
struct Capture {
  std::string session;
  std::string state;
};

}  // namespace to_host

using SessionToHost =
    std::variant<to_host::AccountConfirm, to_host::Hello, to_host::PakeReply, to_host::Recording, to_host::Transfer,
                 to_host::Chat, to_host::Draw, to_host::Camera, to_host::Approval, to_host::Voice,
                 to_host::RestartGrace, to_host::RequestState, to_host::BitlockerRequest, to_host::BitlockerShow,
                 to_host::BitlockerState, to_host::HostSettings, to_host::BrowseRequest, to_host::TrustRequest,
                 to_host::WeakSession, to_host::Wallpaper, to_host::LockAfter, to_host::Summary, to_host::InputGuard,
                 to_host::PrivacyAlert, to_host::PrivacyAlertEnded, to_host::FinanceAlert, to_host::FinanceAlertEnded,
                 to_host::HostRecording, to_host::Ended, to_host::Capture>;

static_assert(std::variant_size_v<SessionCmd> == 72);
static_assert(std::variant_size_v<SessionToHost> == 30);

// The session id a `SessionToHost` names; empty for `AccountConfirm`, which belongs to no session.
const std::string& session_of(const SessionToHost& m) noexcept;

// A session's activity as the session keeps it and the host's idle check reads it.
struct Activity {
  std::atomic<std::uint64_t> last_ms{0};  // Unix milliseconds of the last activity
  std::atomic<bool> idle{false};          // the idle limit applies to this session
};

// The host-wide cell the host service creates empty and hands to the shell's handle and to every session; its
// content is the sessions' business.
struct ServiceCell {
  std::mutex mu;
  std::optional<json::Value> value;
};

// What the applications at the computer announced they can ask their user: the request groups of each announcing
// instance. No map until something announces, so that every kind can be asked until then.
struct UiAskRegistry {
  std::mutex mu;
  std::optional<std::map<std::uint64_t, std::vector<std::string>>> groups;
};

// One host-wide record shared by every session of a host service.
struct SessionRegistry {
  std::mutex privacy_mu;
  std::optional<std::string> privacy_owner;  // the session that holds privacy mode
  std::mutex sessions_mu;
  std::vector<std::weak_ptr<SessionShared>> sessions;
  std::mutex system_change_mu;
  std::optional<rt::TimePoint> last_system_change;
  std::atomic<std::uint32_t> system_changes{0};
};

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;  // secret issued by the server: never log it
  bool operator==(const IceServer&) const = default;
};

// Everything a session starts from, moved whole into the session task.
struct SessionArgs {
  std::string session;
  std::string peer_id;
  std::string peer_name;
  std::optional<std::string> peer_pub;  // the viewer's identity key as the server announced it
  std::string host_name;
  std::vector<IceServer> ice_servers;  // the relay entry first, then the STUN entry
  std::vector<std::vector<std::string>> relay_urls;
  std::optional<std::filesystem::path> journal_dir;
  std::optional<std::string> owner;
  // The UDP port reserved for this session; dropping the last reference releases the reservation.
  std::shared_ptr<net_traversal::PortLease> port_lease;
  std::shared_ptr<platform::Platform> platform;
  std::shared_ptr<ServiceCell> host_state_slot;
  std::shared_ptr<SessionRegistry> registry;
  rt::Sender<signal::SignalOut> signal_tx;
  rt::Sender<SessionToHost> host_tx;
  std::shared_ptr<const crypto::IdentityKey> identity;
  std::shared_ptr<std::atomic<bool>> console_allowed;
  std::shared_ptr<std::atomic<bool>> camera_available;            // the host's cell; null: no camera
  std::shared_ptr<std::atomic<std::uint64_t>> last_remote_input;  // Unix milliseconds, 0 = none yet
  std::shared_ptr<Activity> activity;
  // Questions to the person at the computer: what the application there can ask (null: everything).
  std::shared_ptr<UiAskRegistry> uipc;
  bool force_relay = false;
  bool invited = false;
  bool help = false;
  // Why an own-device check failed for this caller (for example "viewer_cert_invalid"); unset when it passed or
  // was not made.
  std::optional<std::string> own_device_code;
};

}  // namespace pontra::session
