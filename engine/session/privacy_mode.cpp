#include "engine/session/privacy_mode.hpp"

#include <utility>

#include "engine/log/log.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/blocking_pool.hpp"
#include "engine/session/loop.hpp"
#include "engine/session/privacy_guard.hpp"
#include "engine/session/shared.hpp"

namespace pontra::session {
namespace {

HostMsg reply(std::string state, std::optional<std::string> reason = std::nullopt) {
  return host_msg::PrivacyMode{std::move(state), std::move(reason)};
}

bool swap_state(SessionShared& s, std::uint8_t from, std::uint8_t to) {
  return s.privacy_state.compare_exchange_strong(from, to);
}

bool ended(const SessionShared& s) { return s.ended.load() || s.ending.load(); }

// The blanking switched on: none on success, else the error text (a call that failed or outran its bound too).
rt::Awaitable<std::optional<std::string>> blank_on(SessionShared& s, rt::BlockingPool& pool) {
  std::function<Result<void>()> run = [platform = s.platform] { return platform->blank_set(true); };
  auto done = co_await bounded_call(pool, std::move(run));
  if (!done) co_return std::string("blocking call failed");
  if (!*done) co_return done->error().message;
  co_return std::nullopt;
}

}  // namespace

bool system_change_active(SessionRegistry& registry, rt::TimePoint now) {
  if (registry.system_changes.load() > 0) return true;
  std::lock_guard lock(registry.system_change_mu);
  return registry.last_system_change && now - *registry.last_system_change < kSystemChangeHold;
}

std::string_view input_state_code(std::string_view error) {
  for (std::string_view code : {"locked", "accessibility", "elevated", "unsupported"})
    if (error == code) return code;
  return "failed";
}

void privacy_claim_release(SessionShared& s) {
  if (!s.registry) return;
  std::lock_guard lock(s.registry->privacy_mu);
  if (s.registry->privacy_owner == s.session_id) s.registry->privacy_owner.reset();
}

rt::Awaitable<void> privacy_mode_off(std::shared_ptr<SessionShared> s, std::shared_ptr<PeerChannel> control,
                                     std::string reason, rt::BlockingPool* pool) {
  const std::uint8_t was = s->privacy_state.exchange(kPrivacyOff);
  if (was == kPrivacyPending) {
    question_withdraw(*s, s->privacy_request.load());
    privacy_claim_release(*s);
    privacy_mode_event(*s, "cancelled", reason);
  } else if (was == kPrivacyOn) {
    if (pool) {
      std::function<std::string()> run = [platform = s->platform] { return platform->blank_off(); };
      (void)co_await bounded_call(*pool, std::move(run));
    }
    privacy_claim_release(*s);
    log::info(kLogTarget, "sesja {}: tryb prywatnosci wylaczony ({})", s->session_id, reason);
    privacy_mode_event(*s, "done", reason);
  }
  co_await send_control(control, reply("off", reason));
}

rt::Awaitable<void> privacy_mode_task(std::shared_ptr<SessionShared> s, std::shared_ptr<PeerChannel> control,
                                      PrivacyTaskEnv env) {
  platform::Platform& platform = *s->platform;
  if (!platform.privacy_mode_supported()) {
    co_await send_control(control, reply("failed", "unsupported"));
    co_return;
  }
  if (!s->privacy_permitted->copy()) {
    co_await send_control(control, reply("denied", "forbidden"));
    co_return;
  }
  if (const auto kind = guard_kind(*s, platform.privacy_guard_active())) {
    log::warn(kLogTarget, "sesja {}: tryb prywatnosci odrzucony ({})", s->session_id, *kind);
    co_await send_control(control, reply("failed", std::string(*kind)));
    co_return;
  }
  std::uint8_t expected = kPrivacyOff;
  if (!s->privacy_state.compare_exchange_strong(expected, kPrivacyPending)) {
    // Built before the await: a conditional operand inside a co_await expression is miscompiled by GCC 12.
    HostMsg answer = expected == kPrivacyOn ? reply("on") : reply("denied", "busy");
    co_await send_control(control, std::move(answer));
    co_return;
  }
  bool claimed = false;
  {
    std::lock_guard lock(s->registry->privacy_mu);
    if (!s->registry->privacy_owner || *s->registry->privacy_owner == s->session_id) {
      s->registry->privacy_owner = s->session_id;
      claimed = true;
    }
  }
  if (!claimed) {
    s->privacy_state.store(kPrivacyOff);
    co_await send_control(control, reply("denied", "busy"));
    co_return;
  }
  if (s->privacy_state.load() != kPrivacyPending) {
    privacy_claim_release(*s);
    co_return;
  }
  if (system_change_active(*s->registry, s->clock->now())) {
    if (swap_state(*s, kPrivacyPending, kPrivacyOff)) privacy_claim_release(*s);
    log::warn(kLogTarget, "sesja {}: tryb prywatnosci odrzucony - trwa zmiana systemu", s->session_id);
    co_await send_control(control, reply("failed", "changes"));
    co_return;
  }

  const std::uint32_t number = next_question_number();
  s->privacy_request.store(number);
  const ApprovalOutcome outcome = co_await ask_host_approval(s, "privacy_mode", number, json::Value::object(),
                                                             reply("awaiting_host"), env.approval_limit);
  if (outcome.refusal) {
    const std::string& r = *outcome.refusal;
    if (!swap_state(*s, kPrivacyPending, kPrivacyOff)) co_return;
    privacy_claim_release(*s);
    log::info(kLogTarget, "sesja {}: tryb prywatnosci - {} przy komputerze", s->session_id, r);
    HostMsg answer = r == "unsupported" ? reply("failed", "host_app") : reply("denied", r);
    co_await send_control(control, std::move(answer));
    privacy_mode_event(*s, "denied", r);
    co_return;
  }
  if (s->privacy_state.load() != kPrivacyPending || ended(*s)) co_return;
  if (const auto kind = guard_kind(*s, platform.privacy_guard_active())) {
    if (!swap_state(*s, kPrivacyPending, kPrivacyOff)) co_return;
    privacy_claim_release(*s);
    log::warn(kLogTarget, "sesja {}: tryb prywatnosci odrzucony po zgodzie ({})", s->session_id, *kind);
    co_await send_control(control, reply("failed", std::string(*kind)));
    privacy_mode_event(*s, "error", *kind);
    co_return;
  }

  if (const auto error = co_await blank_on(*s, *env.pool)) {
    log::warn(kLogTarget, "sesja {}: tryb prywatnosci - nie wlaczony: {}", s->session_id, *error);
    if (!swap_state(*s, kPrivacyPending, kPrivacyOff)) co_return;
    privacy_claim_release(*s);
    co_await send_control(control, reply("failed", std::string(input_state_code(*error))));
    privacy_mode_event(*s, "error", *error);
    co_return;
  }
  const bool switched = swap_state(*s, kPrivacyPending, kPrivacyOn);
  if (!switched || ended(*s)) {
    // Withdrawn or ended while the blanking came on: undo it at once.
    s->privacy_state.store(kPrivacyOn);
    std::string reason = switched ? "session_end" : "viewer";
    co_await privacy_mode_off(s, control, std::move(reason), env.pool);
    co_return;
  }
  log::info(kLogTarget, "sesja {}: tryb prywatnosci wlaczony", s->session_id);
  co_await send_control(control, reply("on"));
  privacy_mode_event(*s, "running", std::nullopt);

  if (s->privacy_state.load() == kPrivacyOff || s->invite) co_return;
  const auto kind = guard_kind(*s, platform.privacy_guard_active());
  if (!kind) co_return;
  log::warn(kLogTarget, "sesja {}: tryb prywatnosci wylaczony - ochrona bankowa ({})", s->session_id, *kind);
  co_await privacy_mode_off(s, control, std::string(*kind), env.pool);
}

}  // namespace pontra::session
