#pragma once

// The viewer's diagnostic module runs ("module_run"): the checks, the question to the person at the computer
// where one is needed, the run on the blocking pool with its time limit, cancel flag and throttled progress, and
// the answer "module_result" or "module_error" after every progress report. Also what "module_cancel" does.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/rt/runtime_fwd.hpp"
#include "engine/session/approval.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::session {

struct SessionShared;

// Module runs one session may have under way; a further request is "busy". Each may hold a thread of the shared
// blocking pool for up to an hour, so one viewer must not take them all.
inline constexpr std::size_t kModuleRunsAtOnce = 4;

struct ModuleRunEnv {
  rt::BlockingPool* pool = nullptr;  // the module run and the services listing of a question
  rt::Duration approval_limit = kApprovalLimit;
};

rt::Awaitable<void> module_run_task(std::shared_ptr<SessionShared> s, std::uint32_t id, std::string module,
                                    json::Value args, ModuleRunEnv env);

// "module_cancel": sets the run's cancel flag when the module runs, else withdraws its question.
void module_cancel_apply(SessionShared& s, std::uint32_t id);
// Takes request `id`'s question out of the module questions and drops its answer slot, which ends the wait.
void module_question_withdraw(SessionShared& s, std::uint32_t id);

}  // namespace pontra::session
