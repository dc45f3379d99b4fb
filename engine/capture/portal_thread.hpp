#pragma once

// The portal session of a Wayland desktop: one thread "krv-portal" per session asks the portal (RemoteDesktop,
// else the view-only ScreenCast), answers the waiting capture start, then sends the queued input one command at a
// time and closes the portal session once the program lets go of it. Captures share the live session.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/capture/portal_flows.hpp"
#include "engine/capture/portal_input.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/result.hpp"

namespace pontra::capture {

inline constexpr std::string_view kPortalNoDecision = "portal: brak decyzji w oknie systemowym";
inline constexpr std::string_view kPortalDenied = "portal_denied";

// One granted session, shared by the captures and the input operations. Dropping the last reference closes the
// input queue, which makes the portal thread close the portal session.
struct PortalSession : PortalInput {
  util::UniqueFd pipewire_fd;  // captures use duplicates of it
  ~PortalSession();
};

struct PortalThreadOptions {
  // The process's session-bus connection; null when there is none.
  std::function<GDBusConnection*()> bus;
  std::optional<std::filesystem::path> data_dir;
  // How long a start waits for the user's decision.
  std::chrono::milliseconds decision_limit{120000};
  // Each input call and the final Close.
  std::chrono::milliseconds input_call_limit{5000};
  // For the rate of the input warning.
  const util::Clock* clock = &util::system_clock();
};

// The failure text a flow's error is reported with: "portal_denied" for the user's refusal, else its text.
std::string portal_denied_error(const PortalError& error);

// Whether the desktop portal on the options' bus offers RemoteDesktop; no dialog is shown. A portal that does not
// answer within `limit` counts as offering it; no bus, or no portal, as not.
bool portal_offers_remote_desktop(const PortalThreadOptions& options, std::chrono::milliseconds limit);

// Why input cannot reach the desktop through its portal: the last grant's answer when there was one, else whether
// the portal offers RemoteDesktop at all. "no_remote_desktop": it does not (or there is no portal);
// "input_refused": the grant gave no keyboard or pointer; nothing when input can be injected. Never waits for a start
// that waits for the user: it asks the bus itself, within `limit`.
std::optional<std::string> portal_input_unavailable(const PortalThreadOptions& options, std::chrono::milliseconds limit);

// The live session, else a new portal session for which the user may be asked (waiting up to the limit while
// holding the lock that every start and portal_input_handle take).
Result<std::shared_ptr<PortalSession>> portal_thread_start(const PortalThreadOptions& options);

}  // namespace pontra::capture
