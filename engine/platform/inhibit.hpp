#pragma once

// Keeping the host awake while a session runs: the desktop screen saver's inhibition on the session bus and the
// login manager's idle and sleep lock on the system bus; and the screen saver's activity calls. Every call here
// blocks (up to the time limit each), so the platform runs them on a thread of their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/util/child_process.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace pontra::platform {

inline constexpr std::string_view kInhibitWho = "Pontra";
inline constexpr std::string_view kInhibitWhy = "Trwa sesja pontra";

// The inhibition taken last: the screen saver's cookie and the login manager's lock (the descriptor alone holds
// it), either possibly missing.
struct InhibitRecord {
  std::optional<std::uint32_t> cookie;
  util::UniqueFd lock;
};

// One per process, independent of platform objects: an inhibition lasts until released or until the process
// ends (its descriptor closes then, and the login manager drops the lock).
struct InhibitState {
  std::mutex mu;  // held across the D-Bus calls, so a release and a take never interleave with another's
  std::optional<InhibitRecord> current;
};
InhibitState& process_inhibit_state();

// `session` gives the session-bus connection (null without one); it is asked only when a call needs it.
using SessionBus = std::function<GDBusConnection*()>;

// Releases the current inhibition, then, when `on`, takes a fresh one: the screen saver's cookie over the session
// bus and the login manager's lock over a new connection to `system_bus`, closed again at once.
void inhibit_sleep(InhibitState& state, const SessionBus& session, const std::string& system_bus,
                   std::chrono::milliseconds timeout, bool on);

// Tells the screen saver that the user is active; nothing without a session bus.
void simulate_user_activity(GDBusConnection* session, std::chrono::milliseconds timeout);

// Whether the screen saver or lock screen is up: the GNOME screen saver's answer when it says so, else the
// freedesktop screen saver's; false without a session bus or an answer.
bool screensaver_active(GDBusConnection* session, std::chrono::milliseconds timeout);

// The login manager's CanHibernate answer ("yes", "no", "challenge", ...) over a connection of its own; nothing on
// any failure.
std::optional<std::string> can_hibernate(const std::string& system_bus, std::chrono::milliseconds timeout);

}  // namespace pontra::platform
