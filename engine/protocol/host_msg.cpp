#include "engine/protocol/host_msg.hpp"

#include <type_traits>

#include "engine/util/json_writer.hpp"

namespace pontra::session {
namespace {

using namespace host_msg;
using json::Writer;

void screens(Writer& w, const std::vector<ScreenInfo>& list) {
  w.begin_array();
  for (const ScreenInfo& s : list) write_screen_info(w, s);
  w.end_array();
}

template <class T>
void list_unless_empty(Writer& w, std::string_view key, const std::vector<T>& list) {
  if (!list.empty()) w.member(key, list);
}

// The fields of each tagged kind, after "t", in wire order.
void fields(Writer& w, const Waiting& m) { w.member_if("reason", m.reason); }
void fields(Writer& w, const AudioState& m) { w.member("on", m.on).member_if("reason", m.reason); }
void fields(Writer& w, const CameraState& m) { w.member("state", m.state).member_if("reason", m.reason); }
void fields(Writer& w, const CameraFrame& m) { w.member("seq", m.seq).member("jpeg", m.jpeg); }
void fields(Writer& w, const VoiceState& m) {
  w.member("speaker", m.speaker).member("mic", m.mic).member_if("why", m.why);
}
void fields(Writer& w, const ClipPolicy& m) { w.member("send", m.send).member("receive", m.receive); }
void fields(Writer& w, const AuthOk& m) {
  w.key("perm");
  write_perm(w, m.perm);
  w.key("screens");
  screens(w, m.screens);
  w.member("active", m.active).member_if("pake_confirm", m.pake_confirm).member_if("resume_s", m.resume_s);
}
void fields(Writer& w, const AuthDenied& m) { w.member("reason", m.reason); }
void fields(Writer& w, const Power& m) {
  w.member("action", m.action).member("state", m.state).member_if("reason", m.reason);
}
void fields(Writer& w, const LockAfter& m) { w.member("on", m.on); }
void fields(Writer& w, const PrivacyMode& m) { w.member("state", m.state).member_if("reason", m.reason); }
void fields(Writer& w, const PermChanged& m) {
  w.key("perm");
  write_perm(w, m.perm);
}
void fields(Writer& w, const Clip& m) { w.member("text", m.text); }
void fields(Writer& w, const Chat& m) { w.member("text", m.text); }
void fields(Writer& w, const DiagReport& m) { w.member("data", m.data); }
void fields(Writer& w, const Caps& m) {
  w.member("v", m.v).member("features", m.features).member("modules", m.modules);
  list_unless_empty(w, "tools", m.tools);
  list_unless_empty(w, "console_shells", m.console_shells);
}
void fields(Writer& w, const Console& m) {
  w.member("id", m.id).member("state", m.state).member_if("reason", m.reason).member_if("shell", m.shell);
  if (m.elevated) w.member("elevated", true);
}
void fields(Writer& w, const ConsoleWindow& m) {
  w.member("state", m.state).member_if("reason", m.reason).member_if("shell", m.shell);
}
void fields(Writer& w, const ConsoleOut& m) { w.member("id", m.id).member("seq", m.seq).member("data", m.data); }
void fields(Writer& w, const ConsoleExit& m) {
  w.member("id", m.id).member("seq", m.seq).member("code", m.code).member_if("cwd", m.cwd);
  w.member("truncated", m.truncated).member("timeout", m.timeout).member("cancelled", m.cancelled);
  w.member_if("error", m.error);
}
void fields(Writer& w, const Resize& m) {
  w.member("w", m.w).member("h", m.h).member("original_w", m.original_w).member("original_h", m.original_h);
  w.member("changed", m.changed);
}
void fields(Writer& w, const Displays& m) {
  w.key("screens");
  screens(w, m.screens);
  w.member("active", m.active).member("all", m.all).member("all_supported", m.all_supported);
}
void fields(Writer& w, const FilesOffer& m) {
  w.member("id", m.id).key("files").begin_array();
  for (const FileEntry& e : m.files) write_file_entry(w, e);
  w.end_array().member("total", m.total).member("count", m.count);
  if (m.needs_approval) w.member("needs_approval", true);
}
void fields(Writer& w, const FilesGet& m) { w.member("id", m.id); }
void fields(Writer& w, const FilesCancel& m) { w.member("id", m.id).member("reason", m.reason); }
void fields(Writer& w, const FilesDone& m) { w.member("id", m.id); }
void fields(Writer& w, const HostRecording& m) { w.member("on", m.on); }
void fields(Writer& w, const Recording& m) {
  w.member("on", m.on).member("accepted", m.accepted).member_if("reason", m.reason);
}
void fields(Writer&, const Updating&) {}
void fields(Writer& w, const Bye& m) { w.member("reason", m.reason); }
void fields(Writer& w, const host_msg::Error& m) { w.member("code", m.code).member("msg", m.msg); }
void fields(Writer& w, const Wallpaper& m) { w.member("hidden", m.hidden).member("auto", m.automatic); }
void fields(Writer& w, const CursorShape& m) {
  w.member("id", m.id).member("w", m.w).member("h", m.h).member("hx", m.hx).member("hy", m.hy);
  w.member("sw", m.sw).member("sh", m.sh).member("png", m.png);
}
void fields(Writer& w, const ModuleProgress& m) { w.member("id", m.id).member("pct", m.pct).member("note", m.note); }
void fields(Writer& w, const ModuleResult& m) { w.member("id", m.id).member("report", m.report); }
void fields(Writer& w, const ModuleError& m) { w.member("id", m.id).member("code", m.code); }
void fields(Writer& w, const BitlockerKeyState& m) {
  w.member("id", m.id).member("drive", m.drive).member("state", m.state).member_if("backed_up", m.backed_up);
}
void fields(Writer& w, const BitlockerKeyValue& m) {
  w.member("id", m.id).member("drive", m.drive).key("keys").begin_array();
  for (const BitlockerKey& k : m.keys) w.begin_object().member("id", k.id).member("key", k.key).end_object();
  w.end_array();
}
void fields(Writer& w, const Cursor& m) { w.member("id", m.id); }
void fields(Writer& w, const CursorPos& m) { w.member("x", m.x).member("y", m.y); }
void fields(Writer& w, const Xfer& m) {
  w.member("id", m.id).member("dir", m.dir).key("files").begin_array();
  for (const XferFile& f : m.files) w.begin_array().value(f.path).value(f.size).end_array();
  w.end_array().member("total", m.total).member("done", m.done).member("state", m.state);
}
void fields(Writer& w, const HostState& m) { w.member("state", m.state).member("cad", m.cad); }
void fields(Writer& w, const InputBlocked& m) { w.member("reason", m.reason); }
void fields(Writer& w, const TextFocus& m) { w.member("on", m.on); }
void fields(Writer& w, const Privacy& m) {
  w.key("rects").begin_array();
  for (const auto& r : m.rects) w.begin_array().value(r[0]).value(r[1]).value(r[2]).value(r[3]).end_array();
  w.end_array();
  // std::vector<bool> has no element references for the generic list writer.
  w.key("manual").begin_array();
  for (bool b : m.manual) w.value(b);
  w.end_array();
  w.member("tabs", m.tabs).member("groups", m.groups);
  if (!m.finance.empty()) {
    w.key("finance").begin_array();
    for (bool b : m.finance) w.value(b);
    w.end_array();
  }
}
void fields(Writer& w, const HiddenWindows& m) {
  w.key("items").begin_array();
  for (const HiddenWindow& h : m.items) {
    w.begin_object().member("x", h.x).member("y", h.y).member("w", h.w).member("h", h.h).member("app", h.app);
    w.end_object();
  }
  w.end_array();
}
void fields(Writer& w, const SessionLimit& m) { w.member("left_secs", m.left_secs); }
void fields(Writer& w, const Idle& m) { w.member("left_secs", m.left_secs); }

}  // namespace

std::string host_msg_json(const HostMsg& m) noexcept {
  try {
    Writer w(json::Style::compact, 128);
    std::visit(
        [&w](const auto& k) {
          using T = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, Forwarded>) {
            w.value(k.value, json::KeyOrder::sorted);
          } else {
            w.begin_object().member("t", T::tag);
            fields(w, k);
            w.end_object();
          }
        },
        m);
    return std::move(w).take();
  } catch (...) {
    return {};
  }
}

host_msg::Displays displays_msg(std::vector<ScreenInfo> list, std::uint32_t selected, bool all_supported) {
  host_msg::Displays d;
  d.screens = std::move(list);
  d.all = selected == kAllDisplays;
  if (!d.all) d.active = selected;
  d.all_supported = all_supported;
  return d;
}

}  // namespace pontra::session
