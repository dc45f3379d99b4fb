#pragma once

// Two ways to run a system program under a module's context: found on PATH and started by argument vector
// (never through a shell), standard input from /dev/null, standard error discarded, output capped, and stopped
// within one poll step of a cancel or the deadline. The exit status is not looked at. A start failure answers
// "name: " and the system's text.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine/modules/module.hpp"
#include "engine/util/child_process.hpp"

namespace pontra::modules {

struct RunnerLimits {
  std::chrono::milliseconds poll{50};
  std::size_t max_output = util::kPipeReadCap;  // bytes kept by run_command_output
  std::size_t max_line = 1024 * 1024;           // a longer line ends the reading of run_command_lines
  std::size_t queued_lines = 256;
};

// One journal record per line as it arrives; a line that is no record is an empty entry.
using LineRecords = std::vector<std::optional<json::Value>>;

// Streams the program's lines into `records` (parsed by `journal_json_record`) while it runs; `saw_output` is set
// at the first line. The lines read stay in `records` when the run ends with an error. The reading stops at the
// end of the output, a read error, or a line that is not UTF-8 or too long; the program is then killed and reaped.
Result<void> run_command_lines(const std::string& program, const std::vector<std::string>& args, const ModuleCtx& ctx,
                               bool& saw_output, LineRecords& records, const RunnerLimits& limits = {});

// Waits for the program to exit and answers what it printed (at most `max_output` bytes, invalid UTF-8 replaced).
Result<std::string> run_command_output(const std::string& program, const std::vector<std::string>& args,
                                       const ModuleCtx& ctx, const RunnerLimits& limits = {});

}  // namespace pontra::modules
