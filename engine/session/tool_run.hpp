#pragma once

// A viewer's "module_run" for "tool:<id>": one of the maker's diagnostic tools run through the platform instead of
// a built-in module. The platform's tool list, one run per tool at a time, the privacy check, the question to the
// person at the computer, the run with the tool time limit, and the report's files offered to the viewer through
// the host's file offers. Report folders are removed when the session ends, and only inside the tools run folder.
//
// Linux offers no tools: every tool request there ends "os_unsupported" at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/rt/runtime_fwd.hpp"
#include "engine/session/approval.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::session {

struct SessionShared;

struct ToolRunEnv {
  rt::BlockingPool* pool = nullptr;  // runs the tool and builds the file offer
  rt::Duration approval_limit = kApprovalLimit;
  // Where report folders may be removed; unset: the tools folder's run folder.
  std::optional<std::filesystem::path> run_root;
};

// {"tool": id}; for "halvik" also its name and publisher.
json::Value tool_info(std::string_view tool_id);

// The tool request, after the module-run task's busy check; replies "module_error", "module_progress" and
// "module_result" to the viewer under `id`.
rt::Awaitable<void> tool_run(std::shared_ptr<SessionShared> s, std::uint32_t id, std::string tool_id, json::Value args,
                             std::uint32_t question, ToolRunEnv env);

// "module_cancel" for a tool request: withdraws its question, or records "technician" as the end reason of its run
// and sets its cancel flag. False when `id` names no tool request.
bool tool_cancel(SessionShared& s, std::uint32_t id);

// Takes every recorded report folder out of the session and removes each one whose canonical path lies inside
// `run_root` (default: the tools folder's run folder) and that is no link itself. Failures are skipped silently.
void report_dirs_remove(SessionShared& s, const std::optional<std::filesystem::path>& run_root = std::nullopt);

}  // namespace pontra::session
