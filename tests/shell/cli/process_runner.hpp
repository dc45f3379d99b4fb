#pragma once

// Runs a program as a child process with a given environment and standard input, collects both output streams
// and kills it when it outlives its time limit.

#include <chrono>
#include <string>
#include <vector>

namespace pontra::test {

struct ProcessResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
  bool timed_out = false;
};

ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& stdin_data = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace pontra::test
