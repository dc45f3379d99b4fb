#pragma once

// Messages from the host to the viewer on the "control" data channel, and their one writer `host_msg_json`.
//
// A tagged kind is written as a compact object: "t" with the kind's tag first, then the fields in the order they
// are declared here. `std::optional` fields are left out when unset unless the comment says "null when unset";
// the comments also name the few booleans and lists that are left out when false or empty. Doubles are written in
// the shortest form that reads back exactly, with ".0" on whole values and null for NaN and the infinities.
//
// The two pass-through kinds carry a JSON value built elsewhere (file-manager replies, "journal", "stats", the
// session summary), normally an object with its own "t"; they are written as that value with object keys in
// ascending byte order.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/protocol/file_entry.hpp"
#include "engine/protocol/perm.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::session {

namespace host_msg {

struct Waiting {
  static constexpr std::string_view tag = "waiting";
  std::optional<std::string> reason;
};

struct AudioState {
  static constexpr std::string_view tag = "audio_state";
  bool on = false;
  std::optional<std::string> reason;
};

struct CameraState {
  static constexpr std::string_view tag = "camera_state";
  std::string state;
  std::optional<std::string> reason;
};

struct CameraFrame {
  static constexpr std::string_view tag = "camera_frame";
  std::uint32_t seq = 0;
  std::string jpeg;  // standard Base64 of one JPEG picture
};

struct VoiceState {
  static constexpr std::string_view tag = "voice_state";
  std::string speaker;
  std::string mic;
  std::optional<std::string> why;
};

struct ClipPolicy {
  static constexpr std::string_view tag = "clip_policy";
  bool send = false;
  bool receive = false;
};

struct AuthOk {
  static constexpr std::string_view tag = "auth_ok";
  Perm perm;
  std::vector<ScreenInfo> screens;
  std::uint32_t active = 0;
  std::optional<std::string> pake_confirm;
  std::optional<std::uint64_t> resume_s;
};

struct AuthDenied {
  static constexpr std::string_view tag = "auth_denied";
  std::string reason;
};

struct Power {
  static constexpr std::string_view tag = "power";
  std::string action;  // restart, shutdown, sleep, hibernate, lock, safe_mode
  std::string state;
  std::optional<std::string> reason;
};

struct LockAfter {
  static constexpr std::string_view tag = "lock_after";
  bool on = false;
};

struct PrivacyMode {
  static constexpr std::string_view tag = "privacy_mode";
  std::string state;
  std::optional<std::string> reason;
};

// The session's permission set changed.
struct PermChanged {
  static constexpr std::string_view tag = "perm";
  Perm perm;
};

struct Clip {
  static constexpr std::string_view tag = "clip";
  std::string text;
};

struct Chat {
  static constexpr std::string_view tag = "chat";
  std::string text;
};

struct DiagReport {
  static constexpr std::string_view tag = "diag_report";
  json::Value data;  // keys written in ascending byte order
};

struct Caps {
  static constexpr std::string_view tag = "caps";
  std::uint32_t v = 0;
  std::vector<std::string> features;
  std::vector<std::string> modules;
  std::vector<std::string> tools;           // left out when empty
  std::vector<std::string> console_shells;  // left out when empty
};

struct Console {
  static constexpr std::string_view tag = "console";
  std::uint32_t id = 0;
  std::string state;
  std::optional<std::string> reason;
  std::optional<std::string> shell;
  bool elevated = false;  // left out when false
};

struct ConsoleWindow {
  static constexpr std::string_view tag = "console_window";
  std::string state;
  std::optional<std::string> reason;
  std::optional<std::string> shell;
};

struct ConsoleOut {
  static constexpr std::string_view tag = "console_out";
  std::uint32_t id = 0;
  std::uint32_t seq = 0;
  std::string data;
};

struct ConsoleExit {
  static constexpr std::string_view tag = "console_exit";
  std::uint32_t id = 0;
  std::uint32_t seq = 0;
  std::optional<std::int32_t> code;  // null when unset
  std::optional<std::string> cwd;
  bool truncated = false;
  bool timeout = false;
  bool cancelled = false;
  std::optional<std::string> error;
};

struct Resize {
  static constexpr std::string_view tag = "resize";
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint32_t original_w = 0;
  std::uint32_t original_h = 0;
  bool changed = false;
};

struct Displays {
  static constexpr std::string_view tag = "displays";
  std::vector<ScreenInfo> screens;
  std::optional<std::uint32_t> active;  // null when unset (all displays shown)
  bool all = false;
  bool all_supported = false;
};

struct FilesOffer {
  static constexpr std::string_view tag = "files_offer";
  std::uint32_t id = 0;
  std::vector<FileEntry> files;
  std::uint64_t total = 0;
  std::uint32_t count = 0;
  bool needs_approval = false;  // left out when false
};

struct FilesGet {
  static constexpr std::string_view tag = "files_get";
  std::uint32_t id = 0;
};

struct FilesCancel {
  static constexpr std::string_view tag = "files_cancel";
  std::uint32_t id = 0;
  std::string reason;
};

struct FilesDone {
  static constexpr std::string_view tag = "files_done";
  std::uint32_t id = 0;
};

struct HostRecording {
  static constexpr std::string_view tag = "host_recording";
  bool on = false;
};

struct Recording {
  static constexpr std::string_view tag = "recording";
  bool on = false;
  bool accepted = false;
  std::optional<std::string> reason;
};

struct Updating {
  static constexpr std::string_view tag = "updating";
};

struct Bye {
  static constexpr std::string_view tag = "bye";
  std::string reason;
};

struct Error {
  static constexpr std::string_view tag = "error";
  std::string code;
  std::string msg;
};

struct Wallpaper {
  static constexpr std::string_view tag = "wallpaper";
  bool hidden = false;
  bool automatic = false;  // key "auto"
};

struct CursorShape {
  static constexpr std::string_view tag = "cursor_shape";
  std::string id;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  double hx = 0;
  double hy = 0;
  double sw = 0;
  double sh = 0;
  std::string png;  // standard Base64 of one PNG picture
};

struct ModuleProgress {
  static constexpr std::string_view tag = "module_progress";
  std::uint32_t id = 0;
  std::uint8_t pct = 0;
  std::string note;
};

struct ModuleResult {
  static constexpr std::string_view tag = "module_result";
  std::uint32_t id = 0;
  json::Value report;  // keys written in ascending byte order
};

struct ModuleError {
  static constexpr std::string_view tag = "module_error";
  std::uint32_t id = 0;
  std::string code;
};

struct BitlockerKeyState {
  static constexpr std::string_view tag = "bitlocker_key_state";
  std::uint32_t id = 0;
  std::string drive;
  std::string state;
  std::optional<bool> backed_up;
};

struct BitlockerKey {
  std::string id;
  std::string key;
};

struct BitlockerKeyValue {
  static constexpr std::string_view tag = "bitlocker_key_value";
  std::uint32_t id = 0;
  std::string drive;
  std::vector<BitlockerKey> keys;  // each {"id","key"}
};

struct Cursor {
  static constexpr std::string_view tag = "cursor";
  std::optional<std::string> id;  // null when unset
};

struct CursorPos {
  static constexpr std::string_view tag = "cursor_pos";
  double x = 0;
  double y = 0;
};

struct XferFile {
  std::string path;
  std::uint64_t size = 0;
};

struct Xfer {
  static constexpr std::string_view tag = "xfer";
  std::uint32_t id = 0;
  std::string dir;
  std::vector<XferFile> files;  // each [path, size]
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::string state;
};

struct HostState {
  static constexpr std::string_view tag = "host_state";
  std::string state;
  bool cad = false;
};

struct InputBlocked {
  static constexpr std::string_view tag = "input_blocked";
  std::string reason;
};

struct TextFocus {
  static constexpr std::string_view tag = "text_focus";
  bool on = false;
};

struct Privacy {
  static constexpr std::string_view tag = "privacy";
  std::vector<std::array<double, 4>> rects;  // each [x, y, w, h]
  std::vector<bool> manual;
  std::vector<std::uint64_t> tabs;
  std::vector<std::uint64_t> groups;
  std::vector<bool> finance;  // left out when empty
};

struct HiddenWindow {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  std::string app;
};

struct HiddenWindows {
  static constexpr std::string_view tag = "hidden_windows";
  std::vector<HiddenWindow> items;  // each {"x","y","w","h","app"}
};

struct SessionLimit {
  static constexpr std::string_view tag = "session_limit";
  std::uint64_t left_secs = 0;
};

struct Idle {
  static constexpr std::string_view tag = "idle";
  std::optional<std::uint64_t> left_secs;  // null when unset: the warning is withdrawn
};

// Pass-through: a value the session was handed ready-made, sent unchanged.
struct Json {
  json::Value value;
};

// Pass-through: a value another part of the host forwarded for the viewer, sent unchanged.
struct Forwarded {
  json::Value value;
};

}  // namespace host_msg

using HostMsg =
    std::variant<host_msg::Waiting, host_msg::AudioState, host_msg::CameraState, host_msg::CameraFrame,
                 host_msg::VoiceState, host_msg::ClipPolicy, host_msg::AuthOk, host_msg::AuthDenied, host_msg::Power,
                 host_msg::LockAfter, host_msg::PrivacyMode, host_msg::PermChanged, host_msg::Clip, host_msg::Chat,
                 host_msg::DiagReport, host_msg::Caps, host_msg::Console, host_msg::ConsoleWindow, host_msg::ConsoleOut,
                 host_msg::ConsoleExit, host_msg::Resize, host_msg::Displays, host_msg::FilesOffer, host_msg::FilesGet,
                 host_msg::FilesCancel, host_msg::FilesDone, host_msg::HostRecording, host_msg::Recording,
                 host_msg::Updating, host_msg::Bye, host_msg::Error, host_msg::Wallpaper, host_msg::CursorShape,
                 host_msg::ModuleProgress, host_msg::ModuleResult, host_msg::ModuleError, host_msg::BitlockerKeyState,
                 host_msg::BitlockerKeyValue, host_msg::Cursor, host_msg::CursorPos, host_msg::Xfer,
                 host_msg::HostState, host_msg::InputBlocked, host_msg::TextFocus, host_msg::Privacy,
                 host_msg::HiddenWindows, host_msg::SessionLimit, host_msg::Idle, host_msg::Json, host_msg::Forwarded>;

// The compact JSON text of `m`, written into one buffer that starts at 128 bytes. Never fails: should writing
// ever fail (memory), the result is the empty text.
std::string host_msg_json(const HostMsg& m) noexcept;

// The "displays" report for the platform's display list: `selected` is the shown display's id, or
// `kAllDisplays` when the whole desktop is shown (then "active" is null and "all" true).
host_msg::Displays displays_msg(std::vector<ScreenInfo> screens, std::uint32_t selected, bool all_supported);

}  // namespace pontra::session
