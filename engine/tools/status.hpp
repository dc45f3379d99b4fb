#pragma once

// The two files of a tool run folder: "spec.json", the run's description written by the launching side, and
// "status.jsonl", the runner's progress lines; and the tool-runner process mode, which on Linux only reports the
// tool unavailable.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/util/result.hpp"

namespace pontra::tools {

struct Spec {
  std::string id;
  std::string version;
  std::string src;
  std::string sha256;
  std::string out;
  std::string state;
  std::uint32_t parent = 0;
};

// Every key required; other keys ignored.
Result<Spec> parse_spec(std::string_view text);

namespace status {
struct Running {
  std::uint32_t pid = 0;
  std::string signer;
};
struct Done {
  std::optional<std::int32_t> exit_code;
  bool stopped = false;
  std::vector<std::string> reports;
  std::vector<std::string> left;
};
struct Error {
  std::string code;
};
struct Closing {};
}  // namespace status

using ToolStatus = std::variant<status::Running, status::Done, status::Error, status::Closing>;

// One compact line: {"t":<tag>, then the kind's keys in order}, without the line feed.
std::string tool_status_json(const ToolStatus& status);

// Appends the status and a line feed to <dir>/status.jsonl (created for the user alone). Errors are ignored.
void append_tool_status(const std::filesystem::path& dir, const ToolStatus& status);

// The tool-runner mode for run folder `dir`: always 2; a readable, valid spec.json gets the status "error" with
// code "tool_unavailable".
int tool_runner_main(const std::filesystem::path& dir);

}  // namespace pontra::tools
