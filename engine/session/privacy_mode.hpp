#pragma once

// Privacy mode: the viewer's request to blank the computer's own screen while the technician works. One request
// task per request checks whether it may run at all, asks the person at the computer, takes the host-wide claim
// (one session at a time), switches the blanking on and tells the viewer, the host service and the log every
// step; `privacy_mode_off` ends it or withdraws a pending request. The Linux platform cannot blank, so there every
// request ends at the first check with "failed" / "unsupported".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/protocol/peer_channel.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/session/approval.hpp"

namespace pontra::rt {
class BlockingPool;
}

namespace pontra::session {

struct SessionShared;
struct SessionRegistry;

inline constexpr std::uint8_t kPrivacyOff = 0;
inline constexpr std::uint8_t kPrivacyPending = 1;
inline constexpr std::uint8_t kPrivacyOn = 2;

// How long a system change keeps privacy mode away.
inline constexpr rt::Duration kSystemChangeHold = std::chrono::hours(1);

struct PrivacyTaskEnv {
  rt::BlockingPool* pool = nullptr;  // runs the blanking, each call bounded by 5 s
  rt::Duration approval_limit = kApprovalLimit;
};

// True while a system change runs on this computer or one happened less than an hour before `now`.
bool system_change_active(SessionRegistry& registry, rt::TimePoint now);
// "locked", "accessibility", "elevated" or "unsupported" when the error is exactly that word; else "failed".
std::string_view input_state_code(std::string_view error);

// The viewer's request for privacy mode.
rt::Awaitable<void> privacy_mode_task(std::shared_ptr<SessionShared> s, std::shared_ptr<PeerChannel> control,
                                      PrivacyTaskEnv env);
// Ends privacy mode or withdraws a pending request, and always answers the viewer "off" with `reason`.
rt::Awaitable<void> privacy_mode_off(std::shared_ptr<SessionShared> s, std::shared_ptr<PeerChannel> control,
                                     std::string reason, rt::BlockingPool* pool);
// Empties the host-wide claim when this session holds it.
void privacy_claim_release(SessionShared& s);

}  // namespace pontra::session
