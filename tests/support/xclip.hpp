#pragma once

// xclip as the other program on a test's X clipboard: reading the clipboard in a target, and owning it with the
// bytes of a file in a target.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/util/child_process.hpp"
#include "engine/util/run_program.hpp"

namespace pontra::test {

// The clipboard's content in `target` as xclip reads it, on the X server `display` (this process's own when
// empty); "" when xclip cannot run or gives nothing.
inline std::string xclip_read(const std::string& target, const std::string& display = "") {
  util::RunSpec spec;
  spec.argv = {"xclip", "-selection", "clipboard", "-t", target, "-o"};
  if (!display.empty()) spec.env_set = {{"DISPLAY", display}};
  spec.deadline = std::chrono::seconds(10);
  spec.max_output = std::size_t{64} << 20;
  auto out = util::run_program(spec);
  return out ? std::move(out->out) : std::string();
}

// xclip owning the clipboard with the bytes of `file` in `target`; it keeps it until the process is ended. The
// caller waits for the clipboard's change before it reads. `display` as for xclip_read.
inline std::optional<util::ChildProcess> xclip_own(const std::filesystem::path& file, const std::string& target,
                                                   const std::string& display = "") {
  util::ChildSpec spec;
  spec.argv = {"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", file.string()};
  if (!display.empty()) spec.env_set = {{"DISPLAY", display}};
  spec.err = util::ChildStdio::null;
  spec.out = util::ChildStdio::null;
  auto child = util::ChildProcess::start(spec);
  if (!child) return std::nullopt;
  return std::move(*child);
}

}  // namespace pontra::test
