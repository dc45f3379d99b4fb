#pragma once

// The sweep of tool runs that ended without tidying up (a crash, a power cut): at each start, for every run record
// whose runner process is gone, the tool process still running out of the run's work folder is killed, the work
// folder removed and then the record; entries older than a day go from "link" and "reports".

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tools/env.hpp"
#include "engine/util/result.hpp"

namespace pontra::tools {

struct LeftoverEntry {
  std::string id;
  std::string work;
  std::uint32_t runner = 0;
  std::vector<std::uint64_t> cleanup;
  std::uint64_t at = 0;
  std::optional<std::uint32_t> pid;
};
Result<LeftoverEntry> parse_leftover_entry(std::string_view text);

struct ProcessInfo {
  std::optional<std::filesystem::path> exe;
  std::optional<std::filesystem::path> cwd;
};
// The process's executable and working folder, each when readable; nothing when no such process exists.
std::optional<ProcessInfo> find_process(std::uint32_t pid);

// "run-" followed by 16 lower-case hexadecimal digits.
bool is_run_dir_name(std::string_view name);
// A folder named by `is_run_dir_name` directly in `run_root`, that is a real folder (not a link) or missing.
bool is_run_work_dir(const std::filesystem::path& work, const std::filesystem::path& run_root);

struct LeftoverOptions {
  bool verbose = false;
  // The pause after killing a tool process left behind.
  std::chrono::milliseconds kill_settle{300};
  // How work folders are removed; tests inject failures here.
  RetryOptions removal;
};

// Removes the work folder; when it stays, hands every path left, children first, to `leave_behind`.
bool remove_work_tree(const std::filesystem::path& path, ToolEnv& env, const RetryOptions& removal = {});
// The sweep of one records folder; the number of runs cleaned up.
std::size_t cleanup_run_dir(const std::filesystem::path& records, const std::filesystem::path& run_root, ToolEnv& env,
                            const LeftoverOptions& options = {});

inline constexpr std::chrono::seconds kOldEntryAge{86'400};
// Removes the entries of `folder` (links themselves, folders with their content; never plain files) whose
// modification time is more than `max_age` before `now`.
void prune_old_entries(const std::filesystem::path& folder, std::chrono::system_clock::time_point now,
                       std::chrono::nanoseconds max_age = kOldEntryAge);

// The whole sweep of the tools folder with the Linux environment.
void leftover_cleanup();

}  // namespace pontra::tools
