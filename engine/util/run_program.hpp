#pragma once

// Runs a short helper program to its end under a deadline: an argument vector (no shell), standard input a pipe
// fed with the given bytes or the null device, standard output captured (read while the program runs, so a full
// pipe cannot stall it), standard error discarded. A program that outlives the deadline is killed with its group
// and reaped.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pontra::util {

struct RunSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it holds no "/"
  std::vector<std::pair<std::string, std::string>> env_set;
  std::optional<std::string> input;           // written whole to standard input, which is then closed
  std::chrono::milliseconds deadline{1'200};  // from the start, covering the input, the run and the output
  std::chrono::milliseconds poll{20};
  std::size_t max_output = 1024 * 1024;  // bytes kept; the rest is read and dropped
};

struct RunOutput {
  int status = 0;  // the wait status
  std::string out;
  bool exited_zero() const noexcept;
};

// Nothing when the program cannot be started, misses the deadline or cannot be waited for.
std::optional<RunOutput> run_program(const RunSpec& spec);

}  // namespace pontra::util
