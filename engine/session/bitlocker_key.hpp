#pragma once

// The viewer's request for a drive's BitLocker recovery key: the drive and platform checks, one request per
// session, the question to the person at the computer, the read on the blocking pool under the image lock, the
// key shown at the computer and passed to the viewer only on that person's "send", and the hiding of the key
// before the image lock goes and the viewer hears the end.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/protocol/peer_channel.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/session/approval.hpp"

namespace pontra::session {

struct SessionShared;

// The platform module that reads recovery keys; a platform that does not list it answers every request
// "unsupported".
inline constexpr std::string_view kRecoveryKeyModule = "zerlot";

struct BitlockerTaskEnv {
  rt::BlockingPool* pool = nullptr;  // runs the key read
  rt::Duration answer_limit = kApprovalLimit;
  rt::Duration display_limit = std::chrono::seconds(600);
  rt::Duration hide_limit = std::chrono::seconds(5);  // each wait for the hide confirmation
  // After the image lock, so that frames under way leave before the key can be drawn; and after the confirmed
  // hide, before the lock goes.
  rt::Duration lock_settle = std::chrono::milliseconds(400);
  rt::Duration hide_settle = std::chrono::milliseconds(300);
};

// "X:" for an ASCII letter X followed by ":", upper-cased; none for anything else.
std::optional<std::string> bitlocker_drive(std::string_view drive);

rt::Awaitable<void> bitlocker_key_task(std::shared_ptr<SessionShared> s, std::shared_ptr<PeerChannel> control,
                                       std::uint32_t id, std::string drive, BitlockerTaskEnv env);

}  // namespace pontra::session
