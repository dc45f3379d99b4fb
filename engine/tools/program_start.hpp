#pragma once

// Starting a downloaded tool's program: the program file itself or an application bundle folder
// (<bundle>/Contents/MacOS/<program>), in a process group of its own, with a working folder and extra environment
// variables, and a handle that can poll it and stop its whole group. Dropping the handle leaves the program running.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/util/child_process.hpp"
#include "engine/util/result.hpp"

namespace pontra::tools {

// An owned handle on one started tool program. It holds no pipes: the program's output goes where the caller's does.
class ToolChild {
 public:
  explicit ToolChild(util::ChildProcess child) : child_(std::move(child)) { child_.keep_running_on_drop(); }

  std::uint32_t child_pid() const noexcept { return static_cast<std::uint32_t>(child_.pid()); }
  // Nothing while the program runs (or when its status cannot be queried); else its exit status, or 128 plus the
  // number of the signal that ended it. The same code on every later call.
  std::optional<std::int32_t> poll_exit();
  // SIGTERM to the program's process group; nothing once its exit was collected.
  void terminate_group() const noexcept;
  // SIGKILL to the group, then waits for the program and collects its exit; returns at once once collected.
  void kill_group();

 private:
  util::ChildProcess child_;
};

// The program to start for `program`: a bundle folder gives Contents/MacOS/<stem of the folder name> when that is a
// regular file, else the first regular file listed in Contents/MacOS, else Contents/MacOS itself; anything else is
// `program` unchanged.
std::filesystem::path tool_program_path(const std::filesystem::path& program);

// Starts the program of `program` with no arguments, in `cwd`, with standard input from the null device and the
// caller's environment with `env` set over it in order. A bare name is looked up on the PATH of that environment.
// Errors: "<system description> (os error N)", or "nul byte found in provided data". `unused` is not read.
Result<ToolChild, std::string> tool_program_start(const std::string& unused, const std::filesystem::path& program,
                                                  const std::filesystem::path& cwd,
                                                  const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace pontra::tools
