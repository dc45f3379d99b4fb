#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <ostream>

#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"
#include "shell/cli/cli.hpp"
#include "shell/config/config.hpp"
#include "shell/config/store.hpp"

namespace pontra::cli {
namespace {

constexpr std::size_t kMinPasswordChars = 8;

std::string join(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items) {
    if (!joined.empty()) joined += ", ";
    joined += item;
  }
  return joined;
}

// The values were checked while parsing; an on/off key always parses here.
void apply_set(config::Config& config, const std::string& key, const std::string& value) {
  if (key == "name") {
    config.name = std::string(util::trim(value));
    config.name_pending = true;
    return;
  }
  const bool on = parse_on_off(value).value_or(false);
  if (key == "ask_own_devices") config.ask_own_devices = on;
  if (key == "ask_own_device_files") config.ask_own_device_files = on;
  if (key == "keep_awake") config.keep_awake = on;
  if (key == "autostart") config.autostart = on;
  if (key == "openh264") config.openh264 = on;
  if (key == "clip_sync") config.clip_sync = on;
  if (key == "record_auto") config.record_auto = on;
  if (key == "lock_after_disconnect") config.lock_on_end = on;
}

}  // namespace

std::string enroll_error_text(std::string_view code) {
  if (code == "conflict")
    return "komputer jest przypisany do innego konta - odepnij go tam (Konto > Urzadzenia) i powtorz";
  if (code == "rate_limited") return "za duzo prob - sprobuj za godzine";
  if (code == "device_blocked")
    return "konto zablokowalo ten komputer (\"To nie ja\") - odblokuj go w koncie i powtorz";
  if (code == "api_not_allowed") return "adres serwera spoza konfiguracji - sprawdz serwer w Ustawieniach";
  if (code == "enroll_token_invalid")
    return "token nieznany, uzyty, odwolany albo wygasl - utworz nowy: Konto > Wdrozenie w firmie";
  return fmt::format("serwer odrzucil przypisanie: {}", util::utf8_lossy(code));
}

int enroll_exit_code(std::string_view code) {
  static constexpr std::array<std::string_view, 6> kRefusals = {
      "conflict", "rate_limited", "device_blocked", "api_not_allowed", "enroll_token_invalid", "invalid_device_proof",
  };
  for (std::string_view refusal : kRefusals)
    if (code == refusal) return 4;
  return code.starts_with("http_") ? 4 : 1;
}

int run_cli(CliCommand command, bool administrator, CliContext& context) {
  std::ostream& out = *context.out;
  std::ostream& err = *context.err;

  const std::optional<std::filesystem::path> found_dir = context.data_dir();
  if (!found_dir) {
    say(err, "brak katalogu danych uzytkownika (HOME / APPDATA)");
    return 1;
  }
  const std::filesystem::path& dir = *found_dir;
  // The engine's start-up duties (its tool folders and their cleanup) belong only to a registration or an
  // enrolment, never to a command that merely changes settings.
  const auto engine_init = [&] {
    if (context.app_init) context.app_init(dir);
  };

  config::Config config = config::load_config(dir);
  const std::string json_before = config::config_to_compact_json(config);
  const std::optional<std::string> hash_before = config.unattended_password_hash;

  if (command.allow) {
    config.unattended_allow = *command.allow;
    say(err,
        fmt::format("lista dozwolonych: {}", command.allow->empty() ? "brak (kazdy z haslem)" : join(*command.allow)));
  }

  if (std::holds_alternative<PasswordClear>(command.password)) {
    config.unattended_password_hash.reset();
    say(err, "haslo dostepu nienadzorowanego usuniete");
  } else if (const auto* set = std::get_if<PasswordSet>(&command.password)) {
    std::optional<std::string> password = set->value;
    if (set->value == "-") password = context.read_stdin_line();
    if (!password || util::char_count(*password) < kMinPasswordChars) {
      say(err, "haslo musi miec co najmniej 8 znakow");
      return 2;
    }
    auto hash = context.hash_password(*password);
    if (!hash) {
      // Storing an empty hash would leave the computer without the password the administrator just set.
      say(err, fmt::format("nie udalo sie obliczyc skrotu hasla ({}) - nic nie zapisano", hash.error()));
      return 1;
    }
    config.unattended_password_hash = std::move(hash).value();
    say(err, "haslo dostepu nienadzorowanego ustawione");
  }

  for (const auto& [key, value] : command.sets) {
    apply_set(config, key, value);
    say(err, fmt::format("{} = {}", key, util::utf8_lossy(value)));
  }

  int exit_code = 0;
  if (command.get_id || command.enroll) {
    std::optional<std::string> printable_id;
    if (config.device_id) {
      if (command.enroll) {
        engine_init();
        const std::string signal_url = context.choose_signal_url(config.signal_url);
        auto enrolled = context.enroll_with_token(signal_url, *config.device_id, config.device_key, *command.enroll,
                                                  dir / "account.json");
        if (enrolled) {
          say(err, fmt::format("komputer {} przypisany do konta", *config.device_id));
          printable_id = config.device_id;
        } else {
          exit_code = enroll_exit_code(enrolled.error());
          say(err, enroll_error_text(enrolled.error()));
        }
      } else {
        printable_id = config.device_id;
      }
    } else {
      engine_init();
      EnrollOutcome outcome = context.cli_enroll(config, dir, command.enroll);
      if (auto* id = std::get_if<std::string>(&outcome)) {
        config.device_id = *id;
        if (command.enroll) say(err, fmt::format("komputer {} przypisany do konta", *id));
        printable_id = *id;
      } else {
        const auto& failure = std::get<CliFailure>(outcome);
        say(err, failure.message);
        exit_code = failure.exit_code;
      }
    }
    if (command.get_id && printable_id) say(out, *printable_id);
  }

  if (auto saved = config::save_config_for_cli(config, dir); !saved) {
    // Running as the account the settings belong to helps only a refused write, not a full disk or a damaged file.
    const int code = saved.error().sys_errno;
    const bool refused = code == EACCES || code == EPERM;
    say(err, fmt::format("nie udalo sie zapisac konfiguracji w {} ({}){}", dir.string(), saved.error().message,
                         refused ? " - uruchom jako uzytkownik aplikacji (sudo pontra --user <login>)" : ""));
    return 1;
  }

  const bool unchanged = config::config_to_compact_json(config) == json_before &&
                         config.unattended_password_hash == hash_before && !command.enroll;

  if (administrator) {
    context.approve_access(dir, config, command.enroll.has_value() && exit_code == 0);
  } else if (touches_access(command)) {
    say(err,
        "oslabienie dostepu (np. nowe haslo, przypisanie do konta) zadziala po zatwierdzeniu w aplikacji Pontra przy "
        "komputerze");
  }

  if (!unchanged) context.spawn_reload();
  return exit_code;
}

}  // namespace pontra::cli
