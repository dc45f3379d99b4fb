// The guards that follow guest sessions: full control, the lock after the last session, keep-awake, password
// masking and banking protection. Each compares what should hold now with what it last applied and acts only on a
// change, so running all five after every input costs nothing.
#include <algorithm>
#include <utility>

#include "engine/host/handlers.hpp"
#include "engine/host/sleep_inhibitor.hpp"
#include "engine/log/log.hpp"
#include "engine/rt/runtime.hpp"

namespace pontra::host {
namespace {

namespace sc = session::session_cmd;

template <class P>
bool any_running(const HostState& s, P&& pred) {
  return std::any_of(s.sessions.begin(), s.sessions.end(),
                     [&](const auto& kv) { return kv.second.active() && pred(kv.second); });
}

bool any_running(const HostState& s) {
  return any_running(s, [](const SessionEntry&) { return true; });
}

}  // namespace

// Full control only while every session in the table, admitted or not, is an owner session.
void host_full_control_state(HostState& s) {
  const bool full = !s.sessions.empty() && std::all_of(s.sessions.begin(), s.sessions.end(), [](const auto& kv) {
    return kv.second.owner_session;
  });
  for (auto& kv : s.sessions) {
    SessionEntry& e = kv.second;
    if (e.full_control == full) continue;
    e.full_control = full;
    host_send_session(e, sc::FullControl{full});
  }
}

void host_lock_after_last(HostState& s) {
  if (any_running(s)) {
    s.session_was_running = true;
    return;
  }
  if (!s.session_was_running) return;
  const bool planned = !s.lock_after_sessions.empty();
  s.lock_after_sessions.clear();
  if (s.updating) {
    s.updating = false;
    log::info(kLogTarget, "koniec sesji przez aktualizacje - bez blokady komputera");
  } else if (planned || s.lock_after_last) {
    log::info(kLogTarget, "koniec ostatniej sesji - blokada komputera");
    // The lock starts and waits for system programs: it runs on a thread of its own that nobody waits for.
    if (auto power = s.deps.platform.run_power_action) {
      host_start_worker("blokada komputera po sesji", [power = std::move(power)] {
        if (auto locked = power(session::PowerAction::lock); !locked)
          log::warn(kLogTarget, "blokada komputera po sesji: {}", locked.error().message);
      });
    }
  }
  s.session_was_running = false;
}

void host_sleep_inhibit(HostState& s) {
  const bool inhibit = s.keep_awake && any_running(s);
  if (inhibit == s.keep_awake_active) return;
  s.keep_awake_active = inhibit;
  log::info(kLogTarget, "{}", inhibit ? "sesja trwa - komputer nie zasypia" : "komputer moze zasnac");
  if (!s.deps.platform.inhibit_sleep) return;
  if (!s.deps.runtime) {
    // A state driven by hand, without a pool to hand the change to.
    s.deps.platform.inhibit_sleep(inhibit);
    return;
  }
  if (!s.sleep_inhibitor) {
    s.sleep_inhibitor = std::make_shared<SleepInhibitor>(
        s.deps.platform.inhibit_sleep,
        [pool = &s.deps.runtime->blocking()](rt::Job job) { return pool->submit(std::move(job)); });
  }
  s.sleep_inhibitor->want(inhibit);
}

void host_mask_state(HostState& s) {
  const bool active = s.mask_passwords && any_running(s, [&](const SessionEntry& e) { return e.guest || s.mask_own; });
  if (active == s.masking_active) return;
  s.masking_active = active;
  log::info(kLogTarget, "zaslanianie hasel: {}", active ? "aktywne" : "nieaktywne (brak sesji goscia)");
  host_apply_privacy(s);
}

void host_finance_state(HostState& s) {
  bool active = false;
  for (auto& kv : s.sessions) {
    SessionEntry& e = kv.second;
    if (!e.active()) continue;
    if (!s.finance_on) {
      if (e.finance_applied != false) {
        e.finance_applied = false;
        host_send_session(e, sc::FinanceGuard{false});
      }
      continue;
    }
    const bool applies = e.guest || s.finance_own;
    active = active || applies;
    if (e.finance_applied == applies) continue;
    e.finance_applied = applies;
    host_send_session(e, sc::FinanceGuard{applies});
    if (applies) {
      for (const std::string& site : s.revealed_sites) host_send_session(e, sc::FinanceShown{site});
    }
  }
  if (active == s.finance_active) return;
  s.finance_active = active;
  if (active) {
    log::info(kLogTarget, "ochrona bankowa: {}", "aktywna (sesja goscia)");
  } else {
    s.revealed_sites.clear();
    log::info(kLogTarget, "ochrona bankowa: {}", "nieaktywna");
  }
  host_apply_privacy(s);
}

void host_after_input(HostState& s, const Now&) {
  host_full_control_state(s);
  host_lock_after_last(s);
  host_sleep_inhibit(s);
  host_mask_state(s);
  host_finance_state(s);
}

}  // namespace pontra::host
