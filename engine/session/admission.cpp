// Admission of the viewer on the host service's word: "auth_ok", "clip_policy" and "caps", then the media start.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "engine/log/log.hpp"
#include "engine/session/grade.hpp"
#include "engine/session/loop.hpp"
#include "engine/session/privacy_guard.hpp"
#include "engine/transfer/clip_shared.hpp"

namespace pontra::session {

CapsProbe caps_probe(platform::Platform& platform, bool console_allowed) {
  CapsProbe probe;
  if (console_allowed) probe.shells = platform.console_shells();
  probe.hibernate = platform.power_supported() && platform.hibernate_supported();
  return probe;
}

host_msg::Caps caps_msg(const LoopState& st, platform::Platform& p, const CapsProbe& probe) {
  host_msg::Caps caps;
  caps.v = 1;
  for (auto name : caps_feature_list(st.start.help)) caps.features.emplace_back(name);
  auto add = [&](bool on, std::string_view name) {
    if (on) caps.features.emplace_back(name);
  };
  add(!p.display_modes(st.shared->shown_display.load()).empty(), "resize");
  add(p.has_parec(), "audio");
  add(st.start.voice_possible, "voice");
  const bool power = p.power_supported();
  add(power, "power");
  add(power, "lock_after");
  add(power && p.power_before_login_supported(), "power_before_login");
  add(power && probe.hibernate, "power_hibernate");
  add(power && p.safe_mode_supported(), "power_safe_mode");
  add(p.compositor_running(), "draw");
  add(p.lossless_supported(), "lossless");
  const bool console = !probe.shells.empty();
  add(console, "console");
  add(console && p.console_window_supported(), "console_window");
  add(camera_available(*st.shared), "camera");
  // Privacy mode is offered only where it can blank and no guard forbids it; a banking page seen now is not held
  // against it here.
  const auto guard = guard_kind(*st.shared, p.privacy_guard_active());
  add(p.privacy_mode_supported() && guard != "invite" && guard != "no_guard", "privacy_mode");
  add(p.hidden_windows_supported(), "hidden_windows");
  caps.modules = p.platform_module_ids();
  json::Value tools = json::Value::array();
  for (auto& t : p.tool_list()) tools.push(std::move(t));
  caps.tools = tool_names(tools);
  for (const auto& shell : probe.shells) caps.console_shells.push_back(shell.id);
  return caps;
}

void clipboard_baseline(SessionShared& s) {
  transfer::clip_fingerprint_refresh(*s.clip);
  if (s.platform) s.last_viewer_clip.set(s.platform->clipboard_text());
}

void admit(LoopState& st, const session_cmd::Authorize& cmd, const CapsProbe& probe) {
  SessionShared& s = *st.shared;
  // What the host clipboard holds before the viewer is first admitted stays on this computer: the watcher compares
  // against it. Taken before the permission cell opens the watcher's gate.
  if (!st.authorized) clipboard_baseline(s);
  st.perm = cmd.perm;
  s.perm->set(cmd.perm);
  if (!st.authorized) {
    st.authorized = true;
    json::Value data = json::Value::object();
    data.add("perm", perm_value(cmd.perm));
    st.recorder.timeline_event("authorized", std::move(data));
  }
  loop_flush_journal(st);
  if (st.journaled_control != cmd.perm.input) {
    st.journaled_control = cmd.perm.input;
    json::Value data = json::Value::object();
    data.add("on", cmd.perm.input);
    journal_event(s, "control", data);
  }
  st.displays = s.platform->display_list();
  log::info(kLogTarget, "sesja {}: ekrany {}: {}", s.session_id, st.displays.size(),
            fmt::join(display_texts(st.displays), ", "));

  host_msg::AuthOk ok;
  ok.perm = cmd.perm;
  ok.screens = st.displays;
  ok.active = s.shown_display.load();
  ok.pake_confirm = std::exchange(st.pake_confirm, std::nullopt);
  ok.resume_s = cmd.resume_s;
  st.outbox.emplace_back(std::move(ok));
  st.outbox.emplace_back(clip_policy_msg(s));

  auto caps = caps_msg(st, *s.platform, probe);
  st.hidden_windows = std::find(caps.features.begin(), caps.features.end(), "hidden_windows") != caps.features.end();
  st.outbox.emplace_back(std::move(caps));
  input_state_check(st);

  // The media record exists from now on, so the timers run.
  media_start(st, s.clock->now());
}

}  // namespace pontra::session
