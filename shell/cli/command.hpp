#pragma once

// The parsed command line of the command-line mode and the pure checks on its parts.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/account/api_client.hpp"

namespace pontra::cli {

using account::kEnrollTokenPrefix;

// The keys "--set" accepts, in the order of the help text and of the error message.
inline constexpr std::string_view kSettableKeys[] = {
    "name",      "ask_own_devices", "ask_own_device_files",  "keep_awake", "autostart", "openh264",
    "clip_sync", "record_auto",     "lock_after_disconnect",
};

struct PasswordClear {
  bool operator==(const PasswordClear&) const = default;
};
struct PasswordSet {
  std::string value;  // the password, or "-" for one line of standard input
  bool operator==(const PasswordSet&) const = default;
};
using PasswordOp = std::variant<std::monostate, PasswordClear, PasswordSet>;

struct CliCommand {
  bool get_id = false;
  bool help = false;
  PasswordOp password;
  std::optional<std::string> enroll;              // the token, or "-" until standard input has been read
  std::optional<std::vector<std::string>> allow;  // allow-list entries in their text form; empty = anybody
  std::optional<std::string> user;
  std::vector<std::pair<std::string, std::string>> sets;  // (key, untrimmed value), in argument order

  bool operator==(const CliCommand&) const = default;
};

// A parse failure: the message for standard error; the exit code is always 2.
struct ParseError {
  std::string message;
};

// True when at least one argument selects the command-line mode.
bool has_trigger(const std::vector<std::string>& args);

// Parses the arguments after the program path; the first fault ends the parse.
std::variant<CliCommand, ParseError> parse_args(const std::vector<std::string>& args);

// At least 10 bytes, the enrolment prefix, then only ASCII letters, digits, "_" and "-".
bool check_enroll_token(std::string_view token);
// "1", "on", "yes", "true" / "0", "no", "off", "false" in any ASCII case; nothing trimmed.
std::optional<bool> parse_on_off(std::string_view value);
// Whether the command changes who may get in: password, token, allow list or an access-relevant "--set".
bool touches_access(const CliCommand& command);

// The 15 lines of the help text without a final line feed. Its example carries the five characters $USER for the
// caller's shell to expand, never this process's own value (under sudo that is root, which "--user" refuses).
std::string help_text();

}  // namespace pontra::cli
