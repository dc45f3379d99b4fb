#pragma once

// The records the shell sends to the pages as command results and event payloads, one writer per record. Each is
// a compact JSON object with its keys in the order below; every key is present (an absent optional value is null)
// except the few that are left out when absent, as noted; numbers follow the writer's rules (shortest round trip,
// null when not finite) and free-form values are written with sorted keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/blocked/blocked_devices.hpp"
#include "engine/host/event.hpp"
#include "engine/host/records.hpp"
#include "engine/signal/incoming.hpp"
#include "engine/util/json_writer.hpp"
#include "shell/trust/trust_store.hpp"

namespace pontra::commands {

struct BlockResult {
  bool blocked = false;
  std::optional<std::string> error;
};
std::string block_result_json(const BlockResult& r);

struct AboutInfo {
  std::string version;
  std::string built;
  std::string target;
  std::string os;
  std::optional<std::string> signed_by;
};
std::string about_info_json(const AboutInfo& a);

// The state of screen capture for the permission wizard: "wayland" or "x11", then three facts.
struct CaptureStatus {
  std::string session;
  bool pipewire = false;
  bool consent = false;
  bool audio = false;
  bool tray = false;    // the notification-area icon exists
  bool frames = false;  // the desktop can show the session frame: X11 with a compositing manager
  // Why the viewer's input cannot reach this desktop ("no_remote_desktop", "input_refused"); none where it can.
  std::optional<std::string> no_input;
};
std::string capture_status_json(const CaptureStatus& s);

struct ReleaseNotes {
  std::string version;
  std::string notes;
};
std::string release_notes_json(const ReleaseNotes& r);

// {"result": ...} with "first" for ok and "key" for key_changed.
std::string host_key_check_json(const trust::HostVerdict& verdict);

struct ProblemPart {
  std::string kind;
  std::string name;
  std::string text;
};
struct ProblemManifest {
  std::string version;
  std::string os;
  std::string target;
  bool service = false;
  std::vector<ProblemPart> parts;
};
std::string problem_manifest_json(const ProblemManifest& m);

// A blocked device: from_id, name, alias, acct (left out when absent), since.
void write_blocked_entry(json::Writer& w, const blocked::BlockedDevice& d);
std::string blocked_list_json(const std::vector<blocked::BlockedDevice>& list);

// A remembered device under its store key `id`; its key and record fields other than the public key.
void write_trusted_entry(json::Writer& w, std::string_view id, const host::Trusted& t);
std::string trusted_list_json(const std::vector<std::pair<std::string, host::Trusted>>& list);

// The lists whose files could not be read: list ("blocked", "trusted", "invites"), path, moved_to (null: the
// file was left in place).
std::string unreadable_lists_json(const std::vector<host::event::ListUnreadable>& lists);

// One local file or folder of a pick or a send registration.
struct LocalFileEntry {
  std::uint64_t i = 0;
  std::string path;
  std::uint64_t size = 0;
  bool dir = false;
};
using PickFile = LocalFileEntry;
void write_local_file_entry(json::Writer& w, const LocalFileEntry& e);
std::string local_file_list_json(const std::vector<LocalFileEntry>& list);

// One entry of a local folder listing.
struct FmDirEntry {
  std::string name;
  std::string path;
  bool dir = false;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  bool hidden = false;
  bool prot = false;
};
using DirEntry = FmDirEntry;
void write_dir_entry(json::Writer& w, const FmDirEntry& e);

// A folder listing; "parent" is always written (null at the root).
struct DirListing {
  std::string path;
  std::optional<std::string> parent;
  std::vector<FmDirEntry> entries;
  bool more = false;
};
std::string dir_listing_json(const DirListing& l);

struct PickResult {
  std::uint32_t token = 0;
  std::vector<PickFile> files;
};
std::string pick_result_json(const PickResult& r);

struct RecFileInfo {
  std::string name;
  std::uint64_t size = 0;
};
std::string rec_file_info_json(const RecFileInfo& r);

struct ClipxSettings {
  bool offer = false;
  bool autoget = false;
};
std::string clipx_settings_json(const ClipxSettings& s);

// The payload of "clipx-drag".
enum class DragPhase { enter, leave, drop };
struct DragEvent {
  DragPhase phase = DragPhase::drop;
  std::optional<std::uint32_t> token;
};
std::string drag_event_json(const DragEvent& e);

// The payload of "update-state", tagged by "phase".
namespace progress {
struct Countdown {
  std::string version;
  std::uint64_t s = 0;
};
struct Waiting {
  std::string version;
  std::string with;
  bool can_now = false;
};
struct Downloading {
  std::string version;
  double progress = 0.0;
};
struct Installing {
  std::string version;
};
struct Failed {
  std::string version;
};
}  // namespace progress
using UpdateProgress = std::variant<progress::Countdown, progress::Waiting, progress::Downloading,
                                    progress::Installing, progress::Failed>;
std::string update_progress_json(const UpdateProgress& p);

// The answer of `update_status` and the payload of "update-status", tagged by "state".
namespace update_state {
struct Unknown {};
struct Checking {};
struct UpToDate {
  std::uint64_t at = 0;
};
struct Updating {
  std::string version;
};
struct Available {
  std::string version;
};
struct CheckFailed {};
struct Offline {};
}  // namespace update_state
using UpdateState = std::variant<update_state::Unknown, update_state::Checking, update_state::UpToDate,
                                 update_state::Updating, update_state::Available, update_state::CheckFailed,
                                 update_state::Offline>;
std::string update_state_json(const UpdateState& s);

}  // namespace pontra::commands
