#pragma once

// Command-line mode: settings changes and queries from a terminal, without a window.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/result.hpp"
#include "shell/cli/command.hpp"

namespace pontra::config {
struct Config;
}

namespace pontra::cli {

struct CliOutcome {
  bool handled = false;  // the arguments held a command-line command, and it was carried out
  int exit_code = 0;     // 0 to 5; meaningful only when handled
};

// A failed registration or enrolment: the exit code (1 or 4) and the message for standard error.
struct CliFailure {
  int exit_code = 1;
  std::string message;

  bool operator==(const CliFailure&) const = default;
};
// The device ID, or why there is none.
using EnrollOutcome = std::variant<std::string, CliFailure>;

// Registers this computer with the signalling server through a short-lived host service and, with a token,
// binds it to the token's account. Takes the settings, the data directory and the optional token.
using CliEnrollFn = std::function<EnrollOutcome(const config::Config&, const std::filesystem::path&,
                                                const std::optional<std::string>&)>;

// The direct enrolment of a computer that has its ID: signalling address, device ID, device key, token and the
// path of `account.json`; the failure is the service's code or a local message.
using EnrollWithTokenFn = std::function<crypto::Expected<void, std::string>(
    const std::string&, const std::string&, const std::string&, const std::string&, const std::filesystem::path&)>;

// Everything the mode reaches outside itself. `default_cli_context` fills it with the real system; tests replace
// single members.
struct CliContext {
  std::ostream* out = nullptr;  // the help text and the device ID
  std::ostream* err = nullptr;  // every message
  unsigned effective_uid = 0;   // at process start
  std::function<std::optional<std::string>()> read_stdin_line;
  std::function<bool()> parent_is_app;
  // Switches to another account as root; answers the message on failure.
  std::function<std::optional<std::string>(const std::string& login)> switch_user;
  // After that switch: points the environment at the account's desktop session, where its running program is.
  std::function<void()> join_session;
  std::function<void()> home_from_passwd;
  std::function<std::optional<std::filesystem::path>()> data_dir;
  // The engine's application information for the data directory, before anything registers or enrols.
  std::function<void(const std::filesystem::path&)> app_init;
  std::function<crypto::Expected<std::string>(std::string_view password)> hash_password;
  std::function<std::string(std::string_view configured)> choose_signal_url;
  EnrollWithTokenFn enroll_with_token;
  CliEnrollFn cli_enroll;
  // Records the access settings (and with the flag the account binding) as approved by the administrator.
  std::function<void(const std::filesystem::path&, const config::Config&, bool with_account)> approve_access;
  // Asks a running instance to reload the settings.
  std::function<void()> spawn_reload;
};

CliContext default_cli_context();

// Looks at the process arguments (index 0 is the program path) and carries out a command-line command when one is
// present.
CliOutcome parse_cli(const std::vector<std::string>& args);
CliOutcome parse_cli(const std::vector<std::string>& args, CliContext& context);

// Carries out a command that passed every check; answers the exit code (0, 1, 2 or 4).
int run_cli(CliCommand command, bool administrator, CliContext& context);

// The message for an enrolment failure code, and the exit code it gives (4 for the service's refusals).
std::string enroll_error_text(std::string_view code);
int enroll_exit_code(std::string_view code);

}  // namespace pontra::cli
