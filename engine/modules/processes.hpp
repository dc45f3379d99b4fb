#pragma once

// The "processes" module: the process list with CPU and memory use, and the kill action.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "engine/modules/module.hpp"
#include "engine/modules/proc_table.hpp"

namespace pontra::modules {

struct ProcsTiming {
  std::chrono::milliseconds sample{700};  // the CPU measurement window of a list
  std::chrono::milliseconds sample_poll{50};
  std::chrono::milliseconds grace{3000};  // from SIGTERM to SIGKILL
  std::chrono::milliseconds grace_poll{100};
  std::chrono::milliseconds after_kill{300};  // from SIGKILL to the last look
};

Report procs_list(const ModuleCtx& ctx, const ProcsTiming& timing = {});

// {"action": "kill", "pid": 1..4294967295, "name": the name the viewer saw}. The process is held by a pidfd from
// the first lookup on, so a pid given to another process meanwhile is never signalled.
Report procs_kill(const json::Value& args, const ModuleCtx& ctx, const ProcsTiming& timing = {});

// Pid 0, pid 1, this program's own pid, a system name ("systemd", "init", "kthreadd", ...), or this program's own
// executable (`own_lower`, lower-cased).
bool is_protected_process(pid_t pid, std::string_view name, const std::optional<std::string>& path,
                          const std::optional<std::string>& own_lower);

// Whether `pid` descends, within 8 generations, from this program's own process: its web-view processes and
// the helpers they start. The console's commands are left out: a process on the way up that belongs to a running
// console command's process group is no protected helper.
bool is_own_webview_child(pid_t pid, const ProcTable& table, const std::optional<std::string>& own_lower);

// `path` is this program's own executable, or one of its program names in the same folder.
bool is_own_program_path(const std::optional<std::string>& path, const std::optional<std::string>& own_lower);

// This program's executable path, invalid UTF-8 replaced, lower-cased; nothing when it cannot be read.
std::optional<std::string> own_exe_lower();

}  // namespace pontra::modules
