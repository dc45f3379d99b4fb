#include "shell/cli/cli.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <iostream>

#include "crypto/password.hpp"
#include "engine/appinfo/appinfo.hpp"
#include "engine/util/text.hpp"
#include "shell/access_guard/files.hpp"
#include "shell/cli/enroll.hpp"
#include "shell/cli/system.hpp"
#include "shell/config/signal_url.hpp"

namespace pontra::cli {
void say(std::ostream& stream, std::string_view line) {
  stream << line << '\n';
  stream.flush();
}

namespace {

bool nothing_to_do(const CliCommand& command) {
  CliCommand bare;
  bare.user = command.user;
  return command == bare;
}

}  // namespace

CliContext default_cli_context() {
  CliContext context;
  context.out = &std::cout;
  context.err = &std::cerr;
  context.effective_uid = ::geteuid();
  context.read_stdin_line = [] { return read_stdin_line(); };
  context.parent_is_app = [] { return parent_is_app(); };
  context.switch_user = [](const std::string& login) { return cli_user_home(login); };
  context.join_session = [] { join_user_session(::getuid()); };
  context.home_from_passwd = [] { home_from_passwd(); };
  context.data_dir = [] { return cli_data_dir(); };
  context.app_init = [](const std::filesystem::path& dir) { appinfo::appinfo_init(PONTRA_VERSION, dir); };
  context.hash_password = [](std::string_view password) { return crypto::hash_password(password); };
  context.choose_signal_url = [](std::string_view configured) { return config::choose_signal_url(configured); };
  context.enroll_with_token = default_enroll_with_token();
  context.cli_enroll = default_cli_enroll();
  context.approve_access = [](const std::filesystem::path& dir, const config::Config& config, bool with_account) {
    access_guard::approve_access_from_cli(dir, config, with_account);
  };
  // Read before a switch to another account, while the link is certainly readable.
  context.spawn_reload = [exe = own_executable()] {
    if (exe) spawn_reload(*exe);
  };
  return context;
}

CliOutcome parse_cli(const std::vector<std::string>& args) {
  const std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  if (!has_trigger(rest)) return {};
  CliContext context = default_cli_context();
  return parse_cli(args, context);
}

CliOutcome parse_cli(const std::vector<std::string>& args, CliContext& context) {
  const std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  if (!has_trigger(rest)) return {};
  std::ostream& out = *context.out;
  std::ostream& err = *context.err;
  const auto refuse = [&](std::string_view message, int code) {
    say(err, message);
    return CliOutcome{true, code};
  };

  auto parsed = parse_args(rest);
  if (auto* error = std::get_if<ParseError>(&parsed)) return refuse(error->message, 2);
  CliCommand command = std::move(std::get<CliCommand>(parsed));

  const auto* password = std::get_if<PasswordSet>(&command.password);
  if (password && password->value == "-" && command.enroll == "-")
    return refuse("--set-password - i --enroll -: tylko jedno z wejscia standardowego (drugie osobnym poleceniem)", 2);

  if (command.help) {
    say(out, help_text());
    return {true, 0};
  }
  if (nothing_to_do(command)) {
    say(out, help_text());
    return {true, 2};
  }

  // Looked at before the switch to another account: the switched process may no longer read the executable
  // links of the processes above it, which belong to root.
  const bool from_app = touches_access(command) && context.parent_is_app();

  const bool administrator = context.effective_uid == 0;
  if (!administrator && command.user)
    return refuse("--user tylko jako root (sudo, skrypt MDM); bez niego polecenie dotyczy biezacego konta", 2);
  if (administrator && !command.user)
    return refuse(
        "jako root podaj --user <login>: konto, ktorego aplikacje Pontra konfigurujesz (np. sudo pontra --user "
        "\"$USER\" ...)",
        2);
  if (administrator) {
    if (auto message = context.switch_user(*command.user)) return refuse(*message, 1);
    // The reload request must reach the account's own running program, not root's session (or none).
    if (context.join_session) context.join_session();
  }
  context.home_from_passwd();

  if (command.enroll == "-") {
    std::optional<std::string> line = context.read_stdin_line();
    std::string token = line ? std::string(util::trim(*line)) : std::string();
    if (!line || !check_enroll_token(token))
      return refuse(fmt::format("--enroll -: na wejsciu standardowym token {}... (Konto > Wdrozenie w firmie)",
                                kEnrollTokenPrefix),
                    2);
    command.enroll = std::move(token);
  }

  if (touches_access(command)) {
    if (from_app) return refuse("zmiana bezpieczenstwa nie z procesu Pontrej - uruchom polecenie przy komputerze", 5);
    if (auto dir = context.data_dir(); dir && session_active_exists(*dir))
      return refuse(
          "trwa polaczenie zdalne z tym komputerem - zmien ustawienia dostepu po jego zakonczeniu, przy komputerze", 5);
  }

  return {true, run_cli(std::move(command), administrator, context)};
}

}  // namespace pontra::cli
