#include "engine/session/input_guard.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/log/log.hpp"
#include "engine/platform/platform.hpp"
#include "engine/rt/bounded_channel.hpp"
#include "engine/session/replies.hpp"
#include "engine/session/shared.hpp"
#include "engine/util/text.hpp"

namespace pontra::session {

using namespace std::chrono_literals;

namespace {

bool is_move(const InputEvent& e) { return std::holds_alternative<capture::MouseMove>(e); }

// Presses start something on the desktop; moves and releases do not.
bool is_press(const InputEvent& e) {
  if (const auto* b = std::get_if<capture::MouseButton>(&e)) return b->down;
  if (const auto* k = std::get_if<capture::Key>(&e)) return k->down;
  return std::holds_alternative<capture::Text>(e) || std::holds_alternative<capture::Typed>(e);
}

void to_loop(SessionShared& s, SessionCmd cmd) {
  if (auto tx = s.inbox.upgrade()) (void)tx->send(std::move(cmd));
}

bool inside(const GuardRect& r, std::pair<double, double> p) {
  return r.x <= p.first && p.first <= r.x + r.w && r.y <= p.second && p.second <= r.y + r.h;
}

bool pointer_over_banking(SessionShared& s) {
  const auto pos = s.pointer_pos.copy();
  if (!pos) return false;
  return s.finance_rects.with([&](const std::vector<GuardRect>& rects) {
    return std::any_of(rects.begin(), rects.end(), [&](const GuardRect& r) { return inside(r, *pos); });
  });
}

// The banking stage: true when the event is refused.
bool banking_refuses(SessionShared& s, const InputEvent& event) {
  return std::visit(
      [&](const auto& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, capture::MouseMove>) {
          return false;
        } else if constexpr (std::is_same_v<E, capture::MouseButton>) {
          // A release of a button that went down outside the page passes, wherever the pointer is now.
          if (!e.down && s.held_buttons.with([&](auto& held) { return held[button_slot(e.button)]; })) return false;
          return pointer_over_banking(s);
        } else if constexpr (std::is_same_v<E, capture::Wheel>) {
          return pointer_over_banking(s);
        } else if constexpr (std::is_same_v<E, capture::Key>) {
          if (!e.down && s.held_keys.with([&](auto& held) { return held.contains(e.code); })) return false;
          return s.finance_in_front.load();
        } else {
          return s.finance_in_front.load();
        }
      },
      event);
}

void count_activity(SessionShared& s, const InputEvent& event) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, capture::Text> || std::is_same_v<E, capture::Typed>) {
          s.keys.fetch_add(static_cast<std::uint32_t>(util::char_count(e.text)));
        } else if constexpr (std::is_same_v<E, capture::Key>) {
          if (e.down) s.keys.fetch_add(1);
        } else if constexpr (std::is_same_v<E, capture::MouseButton>) {
          if (e.down) s.clicks.fetch_add(1);
        } else if constexpr (std::is_same_v<E, capture::Wheel>) {
          s.scrolls.fetch_add(1);
        }
      },
      event);
}

bool is_modifier(std::string_view code) {
  static constexpr std::string_view kModifiers[] = {"ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight",
                                                    "AltLeft",   "AltRight",   "MetaLeft",    "MetaRight",
                                                    "OSLeft",    "OSRight"};
  return std::find(std::begin(kModifiers), std::end(kModifiers), code) != std::end(kModifiers);
}

}  // namespace

std::uint64_t wall_ms(const SessionShared& s) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.clock->wall().time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

TargetAnswer input_target_check(platform::Platform& platform, std::uint32_t display, const InputEvent& event) {
  if (auto reason = platform.own_window_reason(display, event)) return {TargetKind::own_window, std::move(*reason)};
  if (auto privileged = platform.privileged_foreground()) return {TargetKind::elevated, json::write(*privileged)};
  return {};
}

bool window_protection_decide(ProtectionState& state, platform::Platform& platform, std::uint32_t display,
                              const InputEvent& event, std::optional<InputRefusal>& refusal) {
  if (is_move(event)) return false;
  if (const auto* b = std::get_if<capture::MouseButton>(&event); b && !b->down) {
    return !std::exchange(state.buttons[button_slot(b->button)], false);
  }
  if (const auto* k = std::get_if<capture::Key>(&event); k && !k->down) {
    auto it = state.keys.find(k->code);
    if (it == state.keys.end()) return true;
    state.keys.erase(it);
    return false;
  }
  const auto* button = std::get_if<capture::MouseButton>(&event);
  const auto* key = std::get_if<capture::Key>(&event);
  TargetAnswer target = input_target_check(platform, display, event);
  if (target.kind == TargetKind::own_window) {
    refusal = InputRefusal{"own_window", std::move(target.detail)};
    if (button) state.buttons[button_slot(button->button)] = false;
    return true;
  }
  if (target.kind == TargetKind::elevated) refusal = InputRefusal{"elevated", std::move(target.detail)};
  if (button) state.buttons[button_slot(button->button)] = true;
  if (key) state.keys.insert(key->code);
  return false;
}

bool block_stats_update(BlockStats& stats, bool blocked, rt::TimePoint now) {
  if (stats.window_start) {
    const auto age = now - *stats.window_start;
    if (age < kBlockWindow) {  // a clock that went backwards stays in the window too
      ++stats.seen;
      if (blocked) ++stats.blocked;
      return false;
    }
  }
  const std::uint64_t seen = stats.seen;
  const std::uint64_t blocked_count = stats.blocked;
  const bool ask = !stats.asked && seen >= kBlockMinSeen && seen * 9 < blocked_count * 10;
  stats.window_start = now;
  stats.seen = 1;
  stats.blocked = blocked ? 1 : 0;
  if (ask) stats.asked = true;
  return ask;
}

void input_refused_notice(SessionShared& s, const InputEvent& event, bool typed, std::string_view code,
                          std::string_view detail) {
  if (code == "own_window" && typed) detail = {};
  if (!log_throttle_pass(s, code, s.clock->now(), kInputNoticeEvery)) return;
  log::info(kLogTarget, "sesja {}: wejscie {} {} ({})", s.session_id, capture::input_event_text(event), code, detail);
  to_loop(s, session_cmd::InputBlocked{std::string(code)});
}

bool input_guard_check(SessionShared& s, const InputEvent& event, bool typed) {
  if (s.ending.load() || !s.platform) return false;
  platform::Platform& platform = *s.platform;
  const std::uint32_t display = s.shown_display.load();
  if (platform.blackout_active()) return false;
  // Input that cannot reach the desktop is not counted as steering it either.
  if (s.input_unavailable.load()) return false;

  if (s.finance_guard.load() && banking_refuses(s, event)) {
    if (log_throttle_pass(s, "finance", s.clock->now(), kInputNoticeEvery)) {
      log::info(kLogTarget, "sesja {}: wejscie nad strona finansowa odrzucone ({})", s.session_id,
                capture::input_event_text(event));
      to_loop(s, session_cmd::InputBlocked{"finance"});
    }
    return false;
  }

  const bool full = s.full_control.load();
  std::optional<InputRefusal> refusal;
  if (!full && s.input_guard_windows.load() && !s.window_guard.with([](WindowGuard& g) { return g.off; })) {
    const bool blocked = s.protection.with(
        [&](ProtectionState& p) { return window_protection_decide(p, platform, display, event, refusal); });
    const bool ask =
        s.window_guard.with([&](WindowGuard& g) { return block_stats_update(g.stats, blocked, s.clock->now()); });
    if (ask) {
      log::warn(kLogTarget, "sesja {}: ochrona okien Dunmar blokuje >90% wejscia przez 5 s - pytam uzytkownika hosta",
                s.session_id);
      (void)s.to_host.send(to_host::InputGuard{s.session_id});
    }
    // The platform has no service-agent input path here, so the agent question never answers.
    if (blocked) {
      if (refusal) input_refused_notice(s, event, typed, refusal->code, refusal->detail);
      return false;
    }
  }

  count_activity(s, event);
  const std::uint64_t ms = wall_ms(s);
  s.last_input_ms.store(ms);
  if (s.last_remote_input) s.last_remote_input->store(ms);
  if (is_press(event)) s.window_press.set(s.clock->now());

  if (full && !is_move(event)) {
    TargetAnswer target = input_target_check(platform, display, event);
    if (target.kind == TargetKind::elevated) input_refused_notice(s, event, typed, "elevated", target.detail);
  }
  // The injection and its tracking are one step against the release at the end or at a revoke, so a key
  // pressed while the release runs is either released by it or not pressed at all.
  std::lock_guard inject(s.inject_mu);
  if (s.ending.load()) return false;
  if (typed) {
    if (!platform.inject_input_elevated(display, event, false)) {
      if (!full) input_refused_notice(s, event, typed, refusal ? refusal->code : "own_window", "agent uslugi");
      return false;
    }
  } else {
    platform.inject_input(display, event);
  }
  if (!full && refusal) input_refused_notice(s, event, typed, refusal->code, refusal->detail);
  held_input_track(s, event);
  return true;
}

void held_input_track(SessionShared& s, const InputEvent& event) {
  if (const auto* b = std::get_if<capture::MouseButton>(&event)) {
    s.held_buttons.with([&](auto& held) { held[button_slot(b->button)] = b->down; });
  } else if (const auto* k = std::get_if<capture::Key>(&event)) {
    s.held_keys.with([&](auto& held) {
      if (k->down) {
        held.insert(k->code);
      } else if (auto it = held.find(k->code); it != held.end()) {
        held.erase(it);
      }
    });
  }
}

void held_input_release(SessionShared& s) {
  std::lock_guard inject(s.inject_mu);
  auto keys = s.held_keys.take();
  const auto buttons = s.held_buttons.with([](std::array<bool, 3>& held) { return std::exchange(held, {}); });
  const bool any_button = std::find(buttons.begin(), buttons.end(), true) != buttons.end();
  if (keys.empty() && !any_button) return;
  s.protection.set(ProtectionState{});
  std::vector<std::string> order(std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
  std::stable_partition(order.begin(), order.end(), [](const std::string& code) { return !is_modifier(code); });
  if (!s.platform) return;
  const std::uint32_t display = s.shown_display.load();
  for (std::uint8_t slot = 0; slot < buttons.size(); ++slot) {
    if (buttons[slot]) s.platform->inject_input_direct(display, capture::MouseButton{slot, false});
  }
  for (auto& code : order) s.platform->inject_input_direct(display, capture::Key{std::move(code), {}, false});
}

void voice_mic_withdraw(SessionShared& s, std::uint32_t question) {
  question_withdraw(s, question);
  voice_mic_state_msg(s, question, "cancelled", std::nullopt);
}

// The queue of one session's input thread. The thread holds only a weak reference to the session, so the
// session's end (or the close below) lets it finish.
struct InputQueue {
  std::mutex mu;
  std::optional<rt::BoundedSender<InputEvent>> tx;
  bool closed = false;
  std::uint64_t dropped = 0;
};

namespace {

std::shared_ptr<InputQueue> input_queue_start(const std::weak_ptr<SessionShared>& weak) {
  auto queue = std::make_shared<InputQueue>();
  auto [tx, rx] = rt::BoundedChannel<InputEvent>(kInputQueueCapacity);
  queue->tx.emplace(std::move(tx));
  std::thread([weak, rx = std::move(rx)]() mutable {
    for (;;) {
      auto event = rx.recv_for(1s);
      if (!event) {
        if (rx.closed() || weak.expired()) return;
        continue;
      }
      auto s = weak.lock();
      if (!s) return;
      try {
        (void)input_guard_check(*s, *event, false);
      } catch (const std::exception& e) {
        log::error(kLogTarget, "PANIKA: {}", e.what());
      }
    }
  }).detach();
  return queue;
}

}  // namespace

void input_post(SessionShared& s, InputEvent event) {
  std::shared_ptr<InputQueue> queue = s.input_queue.with([&](std::shared_ptr<InputQueue>& q) {
    if (!q) {
      auto weak = s.weak_from_this();
      if (!weak.expired()) q = input_queue_start(weak);
    }
    return q;
  });
  if (!queue) {  // a record not owned by a shared pointer has no thread: the guard runs here
    (void)input_guard_check(s, event, false);
    return;
  }
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(queue->mu);
    if (queue->closed || !queue->tx) return;
    if (queue->tx->try_send(std::move(event)).sent()) return;
    dropped = ++queue->dropped;
  }
  if (log_throttle_pass(s, "input_queue", s.clock->now(), 1s)) {
    {
      std::lock_guard lock(queue->mu);
      queue->dropped = 0;
    }
    log::warn(kLogTarget, "sesja {}: kolejka wejscia pelna - pominieto {} zdarzen", s.session_id, dropped);
  }
}

void input_queue_close(SessionShared& s) {
  auto queue = s.input_queue.copy();
  if (!queue) return;
  std::lock_guard lock(queue->mu);
  queue->closed = true;
  queue->tx.reset();
}

}  // namespace pontra::session
