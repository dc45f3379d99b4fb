#include "engine/session/power_request.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "engine/log/log.hpp"
#include "engine/platform/platform.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/timer.hpp"
#include "engine/session/replies.hpp"
#include "engine/session/shared.hpp"
#include "engine/transfer/fs_checks.hpp"

namespace pontra::session {
namespace {

using namespace std::chrono_literals;

// A clock other than the system's (a test's) moves by hand: look at it again this often.
constexpr rt::Duration kManualClockPoll = 10ms;

bool wants_reconnect_window(PowerAction action) {
  return action == PowerAction::restart || action == PowerAction::safe_mode;
}

// Waits until `clock` reaches `until`.
rt::Awaitable<void> pause_until(const util::Clock& clock, util::Clock::time_point until) {
  for (;;) {
    const auto now = clock.now();
    if (now >= until) break;
    auto wait = until - now;
    if (&clock != &util::system_clock()) wait = std::min(wait, kManualClockPoll);
    co_await rt::sleep_for(wait);
  }
}

// Platform support; the hibernation probe blocks, so it runs on the pool. A probe that fails counts as no.
rt::Awaitable<bool> action_supported(std::shared_ptr<platform::Platform> platform, PowerAction action,
                                     rt::BlockingPool& pool) {
  if (!platform->power_supported()) co_return false;
  if (action == PowerAction::safe_mode) co_return platform->safe_mode_supported();
  if (action != PowerAction::hibernate) co_return true;
  std::function<bool()> probe = [platform] { return platform->hibernate_supported(); };
  try {
    const bool yes = co_await rt::spawn_blocking(pool, probe);
    co_return yes;
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    co_return false;
  }
}

// Steps after the busy flag was taken: the permission, the question, the run and its result.
rt::Awaitable<void> power_steps(std::shared_ptr<SessionShared> s, PowerAction action, const PowerTaskEnv& env,
                                rt::Executor ex) {
  const std::string name(power_action_name(action));
  const std::uint32_t number = next_question_number();
  const std::string kind = power_question_kind(action);

  const std::optional<Perm> perm = s->perm->copy();
  if (perm && !perm->input) {
    log::warn(kLogTarget, "sesja {}: {} - odmowa (sam podglad)", s->session_id, kind);
    start_reply(ex, power_reply(*s, name, "denied", "forbidden"));
    co_return;
  }
  // Before the authorisation there is no permission yet: the person at the computer decides.
  if (!perm || !perm->restart) {
    std::optional<HostMsg> notice = host_msg::Power{name, "awaiting_host", std::nullopt};
    const ApprovalOutcome outcome =
        co_await ask_host_approval(s, kind, number, json::Value::object(), std::move(notice), env.approval_limit);
    if (!outcome.approved()) {
      const std::string& answer = *outcome.refusal;
      log::info(kLogTarget, "sesja {}: {} - {} przy komputerze", s->session_id, kind, answer);
      if (answer == "unsupported") {
        start_reply(ex, power_reply(*s, name, "failed", "host_app"));
      } else {
        start_reply(ex, power_reply(*s, name, "denied", answer));
      }
      module_result_journal(*s, kind, number, "denied", answer);
      co_return;
    }
  }
  if (s->ended.load() || s->ending.load()) co_return;

  log::info(kLogTarget, "sesja {}: {}", s->session_id, kind);
  // The pause is counted from here, before the viewer hears "executing".
  const auto pause_end = s->clock->now() + env.pause;
  const bool reconnect = wants_reconnect_window(action);
  if (reconnect) (void)s->to_host.send(to_host::RestartGrace{s->session_id});
  start_reply(ex, power_reply(*s, name, "executing", std::nullopt));
  module_result_journal(*s, kind, number, "running", std::nullopt);
  co_await pause_until(*s->clock, pause_end);

  std::function<Result<void>()> job = [platform = s->platform, action] { return platform->run_power_action(action); };
  std::optional<std::string> error;
  try {
    auto done = co_await rt::spawn_blocking(*env.pool, job);
    if (!done) error = done.error().message;
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    error = e.what();
  }
  if (!error) {
    json::Value data = json::Value::object();
    data.add("detail", json::Value());
    data.add("module", kind);
    data.add("state", "done");
    journal_event(*s, "module_result", data);
    co_return;
  }
  log::warn(kLogTarget, "sesja {}: {} - {}", s->session_id, kind, *error);
  // The window written for this restart would let the viewer back in without a question for nothing.
  if (reconnect) transfer::clear_restart_grace(env.data_dir);
  start_reply(ex, power_reply(*s, name, "failed", *error == platform::kUnsupported ? "unsupported" : "failed"));
  module_result_journal(*s, kind, number, "error", *error);
}

}  // namespace

std::string power_question_kind(PowerAction action) { return "power_" + std::string(power_action_name(action)); }

rt::Awaitable<void> power_request_task(std::shared_ptr<SessionShared> s, PowerAction action, PowerTaskEnv env) {
  const rt::Executor ex = co_await boost::asio::this_coro::executor;
  const std::string name(power_action_name(action));
  const bool supported = co_await action_supported(s->platform, action, *env.pool);
  if (!supported) {
    start_reply(ex, power_reply(*s, name, "failed", "unsupported"));
    co_return;
  }
  if (s->power_busy.exchange(true)) {
    start_reply(ex, power_reply(*s, name, "denied", "busy"));
    co_return;
  }
  // Cleared on every way out, a cancelled task included.
  ReleaseGuard busy([s] { s->power_busy.store(false); });
  co_await power_steps(s, action, env, ex);
}

}  // namespace pontra::session
