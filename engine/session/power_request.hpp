#pragma once

// The viewer's request to restart, shut down, suspend, hibernate or lock the computer: the platform's support,
// one power action per session at a time, the question to the person at the computer when the session's
// permissions ask for one, the reconnect window before a restart, and the action on the blocking pool. Every state
// reaches the viewer as "power".

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/protocol/viewer_msg.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/session/approval.hpp"

namespace pontra::session {

struct SessionShared;

// Between "executing" going out and the action, so that the viewer hears it before the computer goes down.
inline constexpr rt::Duration kPowerPause = std::chrono::milliseconds(700);

struct PowerTaskEnv {
  rt::BlockingPool* pool = nullptr;               // runs the hibernation probe and the action
  std::optional<std::filesystem::path> data_dir;  // holds "restart-grace.json"
  rt::Duration pause = kPowerPause;               // measured on the session's clock
  rt::Duration approval_limit = kApprovalLimit;
};

// "power_" and the action's name: the question kind and the journal's module.
std::string power_question_kind(PowerAction action);

rt::Awaitable<void> power_request_task(std::shared_ptr<SessionShared> s, PowerAction action, PowerTaskEnv env);

}  // namespace pontra::session
