#pragma once

// The process-wide registry of request tasks waiting for word from the host service about one of their requests,
// named by session id and number (the host calls `notify_session_waiters` when the person at the computer hid a
// shown recovery key, for example).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/rt/runtime_fwd.hpp"

namespace pontra::session {

namespace detail {
struct WakeSignal;
}

// A registered waiter; destroying it removes its entry, and only its own.
class SessionWaiter {
 public:
  SessionWaiter(SessionWaiter&&) noexcept;
  SessionWaiter& operator=(SessionWaiter&&) noexcept;
  SessionWaiter(const SessionWaiter&) = delete;
  SessionWaiter& operator=(const SessionWaiter&) = delete;
  ~SessionWaiter();

  // Completes once a notification for this waiter's session and number came after the registration.
  rt::Awaitable<void> wait();
  // Blocking form for plain threads; false when no notification came within `limit`.
  bool wait_for(rt::Duration limit);
  bool woken() const;

 private:
  friend SessionWaiter session_waiter_register(std::string session, std::uint32_t number);
  explicit SessionWaiter(std::shared_ptr<detail::WakeSignal> signal);
  std::shared_ptr<detail::WakeSignal> signal_;
};

SessionWaiter session_waiter_register(std::string session, std::uint32_t number);

// Wakes every waiter registered for exactly this session and number.
void notify_session_waiters(std::string_view session, std::uint32_t number);

}  // namespace pontra::session
