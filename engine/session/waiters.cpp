#include "engine/session/waiters.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/rt/async.hpp"
#include "engine/rt/notifier.hpp"

namespace pontra::session {

namespace detail {
struct WakeSignal {
  std::string session;
  std::uint32_t number = 0;
  std::shared_ptr<rt::detail::Notifier> notifier = rt::detail::Notifier::make();
  std::atomic<bool> woken{false};
};
}  // namespace detail

namespace {

struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<detail::WakeSignal>> entries;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

SessionWaiter::SessionWaiter(std::shared_ptr<detail::WakeSignal> signal) : signal_(std::move(signal)) {}
SessionWaiter::SessionWaiter(SessionWaiter&&) noexcept = default;
SessionWaiter& SessionWaiter::operator=(SessionWaiter&& o) noexcept {
  SessionWaiter(std::move(o)).signal_.swap(signal_);
  return *this;
}

SessionWaiter::~SessionWaiter() {
  if (!signal_) return;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // By identity: another waiter of the same session and number keeps its entry.
  std::erase(r.entries, signal_);
}

bool SessionWaiter::woken() const { return signal_ && signal_->woken.load(); }

rt::Awaitable<void> SessionWaiter::wait() {
  auto signal = signal_;
  if (!signal) co_return;
  for (;;) {
    const auto seen = signal->notifier->epoch();
    if (signal->woken.load()) co_return;
    co_await signal->notifier->wait(seen);
  }
}

bool SessionWaiter::wait_for(rt::Duration limit) {
  if (!signal_) return false;
  const auto deadline = rt::SteadyClock::now() + limit;
  for (;;) {
    const auto seen = signal_->notifier->epoch();
    if (signal_->woken.load()) return true;
    if (!signal_->notifier->wait_until(seen, deadline)) return signal_->woken.load();
  }
}

SessionWaiter session_waiter_register(std::string session, std::uint32_t number) {
  auto signal = std::make_shared<detail::WakeSignal>();
  signal->session = std::move(session);
  signal->number = number;
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    r.entries.push_back(signal);
  }
  return SessionWaiter(std::move(signal));
}

void notify_session_waiters(std::string_view session, std::uint32_t number) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (const auto& e : r.entries) {
    if (e->number != number || e->session != session) continue;
    e->woken.store(true);
    e->notifier->notify();
  }
}

}  // namespace pontra::session
