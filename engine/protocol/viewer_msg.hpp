#pragma once

// Messages from the viewer on the "control" and "ptr" data channels, and their strict decoder.
//
// A message is one JSON object tagged by "t" ({"t":"mm","x":0.5,"y":0.5}, the tag anywhere in the object) or one
// array whose first element is the tag and whose further elements are the fields in declaration order
// (["mm",0.5,0.5]). Keys that name no field are ignored; a field given twice, a missing required field, a null in
// a field that is not optional, an integer outside its type or written with a fraction or exponent, and a text
// that is not valid UTF-8 or holds more than one value all fail the message.
//
// `ViewerMsg` lists its kinds in catalogue order and `ViewerKind` names them in the same order, so the variant
// index is the kind. A new kind goes into both at its catalogue place, into the decoder's tag table and into the
// permission gate's switch.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/protocol/file_entry.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"

namespace pontra::session {

enum class ViewerKind : std::uint8_t {
  hello,
  pake,
  mm,
  mb,
  text_focus_watch,
  journal_watch,
  stay,
  wh,
  kd,
  ku,
  text,
  type_keys,
  type_keys_stop,
  clip,
  clip_policy,
  chat,
  draw,
  audio,
  camera,
  camera_ack,
  voice,
  voice_mic,
  module_run,
  module_cancel,
  bitlocker_key,
  host_settings_get,
  trust_request,
  diag_upload,
  host_settings,
  screen,
  cad,
  power,
  lock_after,
  console_open,
  console_window,
  console_run,
  console_cancel,
  console_close,
  privacy_mode,
  diag,
  files_offer,
  files_get,
  files_cancel,
  fm_list,
  fm_get,
  fm_put,
  fm_put_part,
  fm_rename,
  fm_mkdir,
  fm_delete,
  fm_cancel,
  recording,
  resize_request,
  displays,
  select_display,
  wallpaper,
  cursor_mode,
  privacy_close,
  vstats,
  quality,
};

// The power actions of "power", in declaration order; the host's "power" answer names them the same way.
enum class PowerAction : std::uint8_t { restart, shutdown, sleep, hibernate, lock, safe_mode };
std::string_view power_action_name(PowerAction a) noexcept;

// The picture-quality modes of "quality"; an unset mode counts as `automatic` ("auto").
enum class QualityMode : std::uint8_t { automatic, best, balanced, speed };
std::string_view quality_mode_name(QualityMode m) noexcept;

namespace viewer_msg {

// Admission request. A clear-text `password` is never used; `pake` says a password will be proved instead.
struct Hello {
  static constexpr ViewerKind kind = ViewerKind::hello;
  std::optional<std::string> password;
  bool pake = false;
  std::string name;
  bool idle = false;
  std::string win;
  bool operator==(const Hello&) const = default;
};

// The viewer's answer in the password exchange.
struct Pake {
  static constexpr ViewerKind kind = ViewerKind::pake;
  std::string msg;
  std::string confirm;
  bool operator==(const Pake&) const = default;
};

// Pointer move, as fractions of the shown picture (0 left or top, 1 right or bottom).
struct Mm {
  static constexpr ViewerKind kind = ViewerKind::mm;
  double x = 0;
  double y = 0;
  bool operator==(const Mm&) const = default;
};

// Pointer button `b` (0 main, 1 middle, 2 secondary) down (`d`) or up.
struct Mb {
  static constexpr ViewerKind kind = ViewerKind::mb;
  std::uint8_t b = 0;
  bool d = false;
  bool operator==(const Mb&) const = default;
};

struct TextFocusWatch {
  static constexpr ViewerKind kind = ViewerKind::text_focus_watch;
  bool on = false;
  bool operator==(const TextFocusWatch&) const = default;
};

struct JournalWatch {
  static constexpr ViewerKind kind = ViewerKind::journal_watch;
  bool on = false;
  bool operator==(const JournalWatch&) const = default;
};

// The answer to the host's inactivity warning.
struct Stay {
  static constexpr ViewerKind kind = ViewerKind::stay;
  bool operator==(const Stay&) const = default;
};

// Wheel movement in pixels, positive to the right and downwards.
struct Wh {
  static constexpr ViewerKind kind = ViewerKind::wh;
  double dx = 0;
  double dy = 0;
  bool operator==(const Wh&) const = default;
};

// Key down and up: the browser's physical key code and the modifiers held with it.
struct Kd {
  static constexpr ViewerKind kind = ViewerKind::kd;
  std::string code;
  std::vector<std::string> mods;
  bool operator==(const Kd&) const = default;
};

struct Ku {
  static constexpr ViewerKind kind = ViewerKind::ku;
  std::string code;
  std::vector<std::string> mods;
  bool operator==(const Ku&) const = default;
};

// Text entered as characters; tags "text" and "txt".
struct Text {
  static constexpr ViewerKind kind = ViewerKind::text;
  std::string text;
  bool operator==(const Text&) const = default;
};

// Text typed key by key.
struct TypeKeys {
  static constexpr ViewerKind kind = ViewerKind::type_keys;
  std::string text;
  bool operator==(const TypeKeys&) const = default;
};

struct TypeKeysStop {
  static constexpr ViewerKind kind = ViewerKind::type_keys_stop;
  bool operator==(const TypeKeysStop&) const = default;
};

// The viewer's clipboard text for the host's clipboard.
struct Clip {
  static constexpr ViewerKind kind = ViewerKind::clip;
  std::string text;
  bool operator==(const Clip&) const = default;
};

// The viewer's clipboard directions: whether it sends its clipboard and whether it wants the host's.
struct ClipPolicy {
  static constexpr ViewerKind kind = ViewerKind::clip_policy;
  bool send = false;
  bool receive = false;
  bool operator==(const ClipPolicy&) const = default;
};

struct Chat {
  static constexpr ViewerKind kind = ViewerKind::chat;
  std::string text;
  bool operator==(const Chat&) const = default;
};

// One point of a drawing stroke, as fractions of the shown picture; not bounded by the decoder.
struct DrawPoint {
  double x = 0;
  double y = 0;
  bool operator==(const DrawPoint&) const = default;
};

// A piece of stroke `id`; `end` on the piece that finishes it.
struct Draw {
  static constexpr ViewerKind kind = ViewerKind::draw;
  std::uint32_t id = 0;
  std::vector<DrawPoint> pts;
  bool end = false;
  bool operator==(const Draw&) const = default;
};

// The host's sound to the viewer, on or off.
struct Audio {
  static constexpr ViewerKind kind = ViewerKind::audio;
  bool on = false;
  bool operator==(const Audio&) const = default;
};

struct Camera {
  static constexpr ViewerKind kind = ViewerKind::camera;
  bool on = false;
  bool operator==(const Camera&) const = default;
};

// Acknowledges the camera picture `seq`; the host paces its pictures by these.
struct CameraAck {
  static constexpr ViewerKind kind = ViewerKind::camera_ack;
  std::uint32_t seq = 0;
  bool operator==(const CameraAck&) const = default;
};

// True while the viewer's user talks.
struct Voice {
  static constexpr ViewerKind kind = ViewerKind::voice;
  bool talk = false;
  bool operator==(const Voice&) const = default;
};

// The host's microphone to the viewer, on or off.
struct VoiceMic {
  static constexpr ViewerKind kind = ViewerKind::voice_mic;
  bool on = false;
  bool operator==(const VoiceMic&) const = default;
};

// Runs module `module` (or "tool:<id>") as request `id`; `args` is kept exactly as sent.
struct ModuleRun {
  static constexpr ViewerKind kind = ViewerKind::module_run;
  std::uint32_t id = 0;
  std::string module;
  json::Value args;
  bool operator==(const ModuleRun&) const = default;
};

// Cancels the module run or key request `id`.
struct ModuleCancel {
  static constexpr ViewerKind kind = ViewerKind::module_cancel;
  std::uint32_t id = 0;
  bool operator==(const ModuleCancel&) const = default;
};

// Asks for the recovery key of `drive` as request `id`.
struct BitlockerKey {
  static constexpr ViewerKind kind = ViewerKind::bitlocker_key;
  std::uint32_t id = 0;
  std::string drive;
  bool operator==(const BitlockerKey&) const = default;
};

struct HostSettingsGet {
  static constexpr ViewerKind kind = ViewerKind::host_settings_get;
  bool operator==(const HostSettingsGet&) const = default;
};

// Asks the person at the computer for permanent access.
struct TrustRequest {
  static constexpr ViewerKind kind = ViewerKind::trust_request;
  bool operator==(const TrustRequest&) const = default;
};

// Asks the host to send its logs for a poor session; `reason` as the viewer's quality monitor named it.
struct DiagUpload {
  static constexpr ViewerKind kind = ViewerKind::diag_upload;
  std::string reason;
  bool operator==(const DiagUpload&) const = default;
};

// Settings to change, one key each. Always an object; of a key given twice the later value is kept.
struct HostSettings {
  static constexpr ViewerKind kind = ViewerKind::host_settings;
  json::Value set = json::Value::object();
  bool operator==(const HostSettings&) const = default;
};

// Show host screen `id` (the same request as "select_display" with that id).
struct Screen {
  static constexpr ViewerKind kind = ViewerKind::screen;
  std::uint32_t id = 0;
  bool operator==(const Screen&) const = default;
};

// The secure attention sequence (Ctrl+Alt+Del).
struct Cad {
  static constexpr ViewerKind kind = ViewerKind::cad;
  bool operator==(const Cad&) const = default;
};

// The action arrives as its name ("sleep") or as an object with that one key and a null or empty value
// ({"sleep":null}); so does the mode of "quality". Names are matched exactly.
struct Power {
  static constexpr ViewerKind kind = ViewerKind::power;
  PowerAction action = PowerAction::restart;
  bool operator==(const Power&) const = default;
};

// Lock the host computer when the session ends.
struct LockAfter {
  static constexpr ViewerKind kind = ViewerKind::lock_after;
  bool on = false;
  bool operator==(const LockAfter&) const = default;
};

// Opens remote console `id` with `shell` (empty: the host's choice).
struct ConsoleOpen {
  static constexpr ViewerKind kind = ViewerKind::console_open;
  std::uint32_t id = 0;
  std::string shell;
  bool operator==(const ConsoleOpen&) const = default;
};

// Opens a console window on the host's own desktop.
struct ConsoleWindow {
  static constexpr ViewerKind kind = ViewerKind::console_window;
  std::string shell;
  bool operator==(const ConsoleWindow&) const = default;
};

// Runs `cmd` as command `seq` in console `id`.
struct ConsoleRun {
  static constexpr ViewerKind kind = ViewerKind::console_run;
  std::uint32_t id = 0;
  std::uint32_t seq = 0;
  std::string cmd;
  bool operator==(const ConsoleRun&) const = default;
};

// Stops the command running in console `id`.
struct ConsoleCancel {
  static constexpr ViewerKind kind = ViewerKind::console_cancel;
  std::uint32_t id = 0;
  bool operator==(const ConsoleCancel&) const = default;
};

struct ConsoleClose {
  static constexpr ViewerKind kind = ViewerKind::console_close;
  std::uint32_t id = 0;
  bool operator==(const ConsoleClose&) const = default;
};

// Blanks the host's own screen (on) or shows it again.
struct PrivacyMode {
  static constexpr ViewerKind kind = ViewerKind::privacy_mode;
  bool on = false;
  bool operator==(const PrivacyMode&) const = default;
};

// Asks for the host's diagnostics report.
struct Diag {
  static constexpr ViewerKind kind = ViewerKind::diag;
  bool operator==(const Diag&) const = default;
};

// Offers `files` to the host as offer `id`; `dest` names a host folder, unset means the host clipboard.
struct FilesOffer {
  static constexpr ViewerKind kind = ViewerKind::files_offer;
  std::uint32_t id = 0;
  std::vector<FileEntry> files;
  std::optional<std::string> dest;
  bool operator==(const FilesOffer&) const = default;
};

// Fetches the entries of the host's offer `id`.
struct FilesGet {
  static constexpr ViewerKind kind = ViewerKind::files_get;
  std::uint32_t id = 0;
  bool operator==(const FilesGet&) const = default;
};

// Abandons offer or transfer `id`; the host does not use `reason`.
struct FilesCancel {
  static constexpr ViewerKind kind = ViewerKind::files_cancel;
  std::uint32_t id = 0;
  std::optional<std::string> reason;
  bool operator==(const FilesCancel&) const = default;
};

// Lists host folder `path`; empty asks for the named places.
struct FmList {
  static constexpr ViewerKind kind = ViewerKind::fm_list;
  std::uint32_t id = 0;
  std::string path;
  bool operator==(const FmList&) const = default;
};

// Downloads `path`; `have` maps a file's relative path to the bytes the viewer already holds of it.
struct FmGet {
  static constexpr ViewerKind kind = ViewerKind::fm_get;
  std::uint32_t id = 0;
  std::string path;
  std::map<std::string, std::uint64_t, std::less<>> have;
  bool operator==(const FmGet&) const = default;
};

// Uploads into host folder `dir`: the "fm_put_part" batches of this `id` followed by `files`.
struct FmPut {
  static constexpr ViewerKind kind = ViewerKind::fm_put;
  std::uint32_t id = 0;
  std::string dir;
  std::vector<FileEntry> files;
  bool operator==(const FmPut&) const = default;
};

// One batch of a long upload list.
struct FmPutPart {
  static constexpr ViewerKind kind = ViewerKind::fm_put_part;
  std::uint32_t id = 0;
  std::vector<FileEntry> files;
  bool operator==(const FmPutPart&) const = default;
};

// Renames `path` to `name` in the same folder; `name` is one path component, checked when decoding.
struct FmRename {
  static constexpr ViewerKind kind = ViewerKind::fm_rename;
  std::uint32_t id = 0;
  std::string path;
  std::string name;
  bool operator==(const FmRename&) const = default;
};

// Creates folder `name` inside `path`; `name` is one path component, checked when decoding.
struct FmMkdir {
  static constexpr ViewerKind kind = ViewerKind::fm_mkdir;
  std::uint32_t id = 0;
  std::string path;
  std::string name;
  bool operator==(const FmMkdir&) const = default;
};

struct FmDelete {
  static constexpr ViewerKind kind = ViewerKind::fm_delete;
  std::uint32_t id = 0;
  std::vector<std::string> paths;
  bool operator==(const FmDelete&) const = default;
};

// Stops every running transfer of file-manager request `id`.
struct FmCancel {
  static constexpr ViewerKind kind = ViewerKind::fm_cancel;
  std::uint32_t id = 0;
  bool operator==(const FmCancel&) const = default;
};

// The viewer starts (on) or stops recording and asks the host's agreement.
struct Recording {
  static constexpr ViewerKind kind = ViewerKind::recording;
  bool on = false;
  bool operator==(const Recording&) const = default;
};

// A host resolution that suits a viewer window of `w` by `h` pixels, or with `restore` the former one.
struct ResizeRequest {
  static constexpr ViewerKind kind = ViewerKind::resize_request;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool restore = false;
  bool operator==(const ResizeRequest&) const = default;
};

struct Displays {
  static constexpr ViewerKind kind = ViewerKind::displays;
  bool operator==(const Displays&) const = default;
};

// Show screen `id`, or every screen when `all` (which wins over `id`).
struct SelectDisplay {
  static constexpr ViewerKind kind = ViewerKind::select_display;
  std::optional<std::uint32_t> id;
  bool all = false;
  bool operator==(const SelectDisplay&) const = default;
};

// Hide (true) or show the host's wallpaper; unset leaves the choice to the host.
struct Wallpaper {
  static constexpr ViewerKind kind = ViewerKind::wallpaper;
  std::optional<bool> hide;
  bool operator==(const Wallpaper&) const = default;
};

// Any string decodes; the host acts on "image", "local" and "hidden" only.
struct CursorMode {
  static constexpr ViewerKind kind = ViewerKind::cursor_mode;
  std::string mode;
  bool operator==(const CursorMode&) const = default;
};

// Close the password tab of host window `id` (0: no tab).
struct PrivacyClose {
  static constexpr ViewerKind kind = ViewerKind::privacy_close;
  std::uint64_t id = 0;
  bool operator==(const PrivacyClose&) const = default;
};

// The viewer's measurements of the video it receives; rates per second, times in ms, counts since the start.
struct Vstats {
  static constexpr ViewerKind kind = ViewerKind::vstats;
  double dec_fps = 0;
  double drop_s = 0;
  std::optional<double> dec_ms;
  std::optional<double> recv_fps;
  std::optional<double> jb_ms;
  std::optional<std::uint64_t> lost;
  std::optional<std::uint64_t> nack;
  std::optional<std::uint64_t> pli;
  std::optional<std::uint64_t> freezes;
  bool operator==(const Vstats&) const = default;
};

// The viewer's request to the quality controller; `max_bitrate` in bit/s, `scale` a factor of the captured size.
struct Quality {
  static constexpr ViewerKind kind = ViewerKind::quality;
  std::optional<QualityMode> mode;
  std::optional<std::uint32_t> max_fps;
  std::optional<std::uint32_t> max_bitrate;
  std::optional<double> scale;
  bool lossless = false;
  bool operator==(const Quality&) const = default;
};

}  // namespace viewer_msg

using ViewerMsg = std::variant<
    viewer_msg::Hello, viewer_msg::Pake, viewer_msg::Mm, viewer_msg::Mb, viewer_msg::TextFocusWatch,
    viewer_msg::JournalWatch, viewer_msg::Stay, viewer_msg::Wh, viewer_msg::Kd, viewer_msg::Ku, viewer_msg::Text,
    viewer_msg::TypeKeys, viewer_msg::TypeKeysStop, viewer_msg::Clip, viewer_msg::ClipPolicy, viewer_msg::Chat,
    viewer_msg::Draw, viewer_msg::Audio, viewer_msg::Camera, viewer_msg::CameraAck, viewer_msg::Voice,
    viewer_msg::VoiceMic, viewer_msg::ModuleRun, viewer_msg::ModuleCancel, viewer_msg::BitlockerKey,
    viewer_msg::HostSettingsGet, viewer_msg::TrustRequest, viewer_msg::DiagUpload, viewer_msg::HostSettings,
    viewer_msg::Screen, viewer_msg::Cad, viewer_msg::Power, viewer_msg::LockAfter, viewer_msg::ConsoleOpen,
    viewer_msg::ConsoleWindow, viewer_msg::ConsoleRun, viewer_msg::ConsoleCancel, viewer_msg::ConsoleClose,
    viewer_msg::PrivacyMode, viewer_msg::Diag, viewer_msg::FilesOffer, viewer_msg::FilesGet, viewer_msg::FilesCancel,
    viewer_msg::FmList, viewer_msg::FmGet, viewer_msg::FmPut, viewer_msg::FmPutPart, viewer_msg::FmRename,
    viewer_msg::FmMkdir, viewer_msg::FmDelete, viewer_msg::FmCancel, viewer_msg::Recording, viewer_msg::ResizeRequest,
    viewer_msg::Displays, viewer_msg::SelectDisplay, viewer_msg::Wallpaper, viewer_msg::CursorMode,
    viewer_msg::PrivacyClose, viewer_msg::Vstats, viewer_msg::Quality>;

namespace detail {
template <std::size_t... I>
consteval bool viewer_kinds_in_order(std::index_sequence<I...>) {
  return ((static_cast<std::size_t>(std::variant_alternative_t<I, ViewerMsg>::kind) == I) && ...);
}
}  // namespace detail
static_assert(detail::viewer_kinds_in_order(std::make_index_sequence<std::variant_size_v<ViewerMsg>>{}),
              "ViewerMsg alternatives must stand in ViewerKind order");
static_assert(std::variant_size_v<ViewerMsg> == static_cast<std::size_t>(ViewerKind::quality) + 1,
              "every ViewerKind has its ViewerMsg alternative");

inline ViewerKind viewer_kind(const ViewerMsg& m) noexcept { return static_cast<ViewerKind>(m.index()); }

// The kind's tag ("text" for `Text`, which also decodes from "txt").
std::string_view viewer_kind_tag(ViewerKind kind) noexcept;

// Decodes one data-channel message, sent as text or binary. The error describes the fault for debugging only.
Result<ViewerMsg> decode_viewer_msg(std::string_view bytes);

// The same, for the channel readers: a message that does not decode is simply absent.
std::optional<ViewerMsg> parse_viewer_msg(std::string_view bytes);

}  // namespace pontra::session
