#pragma once

// The standard output of a tool the tests check files with (ffprobe, ffmpeg, ...), or none when it could not run
// or did not exit with 0.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine/util/run_program.hpp"

namespace pontra::test {

inline std::optional<std::string> tool_output(std::vector<std::string> argv, std::size_t max_output = 16 << 20) {
  util::RunSpec spec;
  spec.argv = std::move(argv);
  spec.deadline = std::chrono::seconds(120);
  spec.max_output = max_output;
  auto r = util::run_program(spec);
  if (!r || !r->exited_zero()) return std::nullopt;
  return r->out;
}

}  // namespace pontra::test
