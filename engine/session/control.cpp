#include "engine/session/control.hpp"

#include <cmath>
#include <type_traits>
#include <variant>

#include "engine/log/log.hpp"
#include "engine/session/video.hpp"

namespace pontra::session {

namespace {

double four_places(double v) { return std::round(v * 10000.0) / 10000.0; }

json::Value one_member(std::string key, json::Value value) {
  json::Value v = json::Value::object();
  v.add(std::move(key), std::move(value));
  return v;
}

// While the viewer's own pointer move is recent and next to the host cursor, the viewer already shows it there.
bool viewer_pointer_near(SessionShared& s, double x, double y, rt::TimePoint now) {
  const auto pos = s.pointer_pos.copy();
  const auto at = s.pointer_time.copy();
  if (!pos || !at || now - *at >= kCursorViewerMoveAge) return false;
  return std::abs(pos->first - x) < kCursorMoveMin && std::abs(pos->second - y) < kCursorMoveMin;
}

}  // namespace

bool control_command(LoopState& st, SessionCmd& cmd, rt::TimePoint now) {
  SessionShared& s = *st.shared;
  (void)now;
  return std::visit(
      [&](auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, session_cmd::Power>) {
          control_power(st, c);
        } else if constexpr (std::is_same_v<C, session_cmd::LockAfter>) {
          control_lock_after(st, c);
        } else if constexpr (std::is_same_v<C, session_cmd::LockAfterOff>) {
          control_lock_after(st, session_cmd::LockAfter{false});
        } else if constexpr (std::is_same_v<C, session_cmd::CursorMode>) {
          control_cursor_mode(st, c);
        } else if constexpr (std::is_same_v<C, session_cmd::FullControl>) {
          control_full_control(st, c.on);
        } else if constexpr (std::is_same_v<C, session_cmd::OwnDevice>) {
          s.own_device.exchange(c.on);
        } else if constexpr (std::is_same_v<C, session_cmd::InputGuard>) {
          s.input_guard_windows.exchange(c.on);
        } else if constexpr (std::is_same_v<C, session_cmd::WindowGuardOff>) {
          s.window_guard.with([](WindowGuard& g) { g.off = true; });
          log::warn(kLogTarget, "sesja {}: ochrona okien Dunmar wylaczona przez uzytkownika hosta", s.session_id);
        } else if constexpr (std::is_same_v<C, session_cmd::InputBlocked>) {
          st.outbox.emplace_back(host_msg::InputBlocked{std::move(c.reason)});
        } else if constexpr (std::is_same_v<C, session_cmd::TextFocus>) {
          st.outbox.emplace_back(host_msg::TextFocus{c.on});
        } else if constexpr (std::is_same_v<C, session_cmd::Chat>) {
          s.chat_out.fetch_add(1);
          st.outbox.emplace_back(host_msg::Chat{std::move(c.text)});
        } else {
          return false;
        }
        return true;
      },
      cmd);
}

void control_power(LoopState& st, const session_cmd::Power& cmd) {
  st.recorder.timeline_event("power", one_member("action", power_action_name(cmd.action)));
  power_task_start(st, cmd.action);
}

void power_task_start(LoopState& st, PowerAction action) { st.power_requests.push_back(action); }

void control_lock_after(LoopState& st, const session_cmd::LockAfter& cmd) {
  SessionShared& s = *st.shared;
  const bool accepted = cmd.on && s.platform && s.platform->power_supported();
  st.recorder.timeline_event("lock_after", one_member("on", cmd.on));
  (void)s.to_host.send(to_host::LockAfter{s.session_id, cmd.on});
  st.outbox.emplace_back(host_msg::LockAfter{accepted});
}

void control_cursor_mode(LoopState& st, const session_cmd::CursorMode& cmd) {
  SessionShared& s = *st.shared;
  const bool local = cmd.mode == "local";
  const bool left_out = local || cmd.mode == "hidden";
  st.recorder.timeline_event("cursor_mode", one_member("mode", cmd.mode));
  bool told = false;
  if (s.platform) {
    const bool was_in_frames = s.platform->set_cursor_mode(!left_out);
    told = was_in_frames != !left_out || st.cursor_left_out;
  }
  st.cursor_hidden = left_out;
  st.cursor_left_out = left_out;
  if (told && st.media) cursor_mode_restart_capture(st);
  st.cursor_local = local;
  st.cursor_feed.named = false;
  st.cursor_feed.serial.reset();
  st.cursor_feed.position.reset();
}

void cursor_mode_restart_capture(LoopState& st) {
  capture_restart_selected(st, st.shared->clock->now(), true);
}

void control_full_control(LoopState& st, bool on) {
  SessionShared& s = *st.shared;
  log::info(kLogTarget, "sesja {}: {}", s.session_id,
            on ? "pelne sterowanie - bez ochrony okna Pontrej (moje urzadzenie / haslo wlasciciela)"
               : "ochrona okna Pontrej wlaczona");
  s.full_control.exchange(on);
}

void cursor_feed_tick(LoopState& st, rt::TimePoint now) {
  SessionShared& s = *st.shared;
  if (!s.platform) return;
  const auto pos = s.platform->cursor_position(s.shown_display.load());
  if (!pos) return;
  CursorFeed& feed = st.cursor_feed;
  if (!feed.named || feed.serial != pos->shape) {
    if (!feed.shapes_sent.contains(pos->shape)) {
      auto shape = s.platform->cursor_shape();
      if (shape && shape->serial == pos->shape && !shape->png.empty()) {
        feed.shapes_sent.insert(pos->shape);
        st.outbox.emplace_back(host_msg::CursorShape{std::to_string(pos->shape), shape->width_px, shape->height_px,
                                                     shape->hot_x, shape->hot_y, shape->width, shape->height,
                                                     std::move(shape->png)});
      }
    }
    host_msg::Cursor named;
    if (feed.shapes_sent.contains(pos->shape)) named.id = std::to_string(pos->shape);
    st.outbox.emplace_back(std::move(named));
    feed.named = true;
    feed.serial = pos->shape;
    return;
  }
  if (feed.position && std::abs(feed.position->first - pos->x) < kCursorMoveMin &&
      std::abs(feed.position->second - pos->y) < kCursorMoveMin) {
    return;
  }
  if (viewer_pointer_near(s, pos->x, pos->y, now)) return;
  feed.position = std::pair{pos->x, pos->y};
  st.outbox.emplace_back(host_msg::CursorPos{four_places(pos->x), four_places(pos->y)});
}

void agent_note_step(LoopState& st, const std::optional<std::string>& note, rt::TimePoint now) {
  if (!note) return;
  SessionShared& s = *st.shared;
  if (!log_throttle_pass(s, "agent:" + *note, now, kAgentNoteEvery + std::chrono::seconds(1))) return;
  log::info(kLogTarget, "sesja {}: wejscie {} (agent uslugi)", s.session_id, *note);
  st.outbox.emplace_back(host_msg::InputBlocked{*note});
}

}  // namespace pontra::session
