#include "shell/cli/command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "appconfig/hosts.hpp"
#include "engine/host/allow_list.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::cli {
namespace {

constexpr std::array<std::string_view, 9> kTriggers = {
    "-h", "/?", "--help", "--get-id", "--set", "--set-password", "--clear-password", "--enroll", "--unattended-allow",
};
constexpr std::size_t kMaxNameChars = 64;
constexpr std::size_t kMaxLoginBytes = 64;

// Arguments are shown in messages as text even when they are not valid UTF-8.
std::string shown(std::string_view arg) { return util::utf8_lossy(arg); }

std::string settable_keys_joined() {
  std::string joined;
  for (std::string_view key : kSettableKeys) {
    if (!joined.empty()) joined += ", ";
    joined += key;
  }
  return joined;
}

bool valid_login(std::string_view login) {
  if (login.empty() || login.size() > kMaxLoginBytes) return false;
  return std::all_of(login.begin(), login.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '@';
  });
}

std::optional<std::string> check_set(std::string_view arg) {
  const auto eq = arg.find('=');
  if (eq == std::string_view::npos) return std::string("--set: klucz=wartosc");
  const std::string_view key = arg.substr(0, eq);
  const std::string_view value = arg.substr(eq + 1);
  if (std::find(std::begin(kSettableKeys), std::end(kSettableKeys), key) == std::end(kSettableKeys))
    return fmt::format("--set: nieznany klucz {} (dostepne: {})", shown(key), settable_keys_joined());
  if (key == "name") {
    if (util::trim(value).empty() || !util::is_valid_utf8(value) || util::char_count(value) > kMaxNameChars)
      return std::string("--set name: 1-64 znaki");
  } else if (!parse_on_off(value)) {
    return fmt::format("--set {}: wartosc on/off", key);
  }
  return std::nullopt;
}

}  // namespace

bool has_trigger(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& arg) {
    return std::find(kTriggers.begin(), kTriggers.end(), arg) != kTriggers.end();
  });
}

std::variant<CliCommand, ParseError> parse_args(const std::vector<std::string>& args) {
  CliCommand command;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "/?" || arg == "--help") {
      command.help = true;
      continue;
    }
    if (arg == "--get-id") {
      command.get_id = true;
      continue;
    }
    if (arg == "--background") continue;
    if (arg == "--clear-password") {
      command.password = PasswordClear{};
      continue;
    }
    const bool takes_value = arg == "--set-password" || arg == "--enroll" || arg == "--unattended-allow" ||
                             arg == "--user" || arg == "--set";
    if (!takes_value) return ParseError{fmt::format("nieznana opcja {} (--help)", shown(arg))};
    if (i + 1 >= args.size()) return ParseError{fmt::format("{}: brak wartosci", arg)};
    const std::string& value = args[++i];

    if (arg == "--set-password") {
      command.password = PasswordSet{value};
    } else if (arg == "--enroll") {
      std::string token(util::trim(value));
      if (token != "-" && !check_enroll_token(token))
        return ParseError{
            fmt::format("--enroll: token zaczyna sie od {} (Konto > Wdrozenie w firmie)", kEnrollTokenPrefix)};
      command.enroll = std::move(token);
    } else if (arg == "--unattended-allow") {
      auto parsed = host::parse_allow_list({value});
      if (auto* error = std::get_if<host::AllowListError>(&parsed))
        return ParseError{
            fmt::format("--unattended-allow: zly wpis \"{}\" (9 cyfr ID albo e-mail konta)", shown(error->bad_entry))};
      command.allow = std::move(std::get<std::vector<std::string>>(parsed));
    } else if (arg == "--user") {
      if (!valid_login(value)) return ParseError{"--user: nazwa konta (login) uzytkownika"};
      command.user = value;
    } else {
      if (auto message = check_set(value)) return ParseError{std::move(*message)};
      const auto eq = value.find('=');
      command.sets.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    }
  }
  return command;
}

bool check_enroll_token(std::string_view token) {
  if (token.size() < 10 || !token.starts_with(kEnrollTokenPrefix)) return false;
  return std::all_of(token.begin(), token.end(), util::is_word_char);
}

std::optional<bool> parse_on_off(std::string_view value) {
  const std::string lower = util::ascii_lower(value);
  if (lower == "1" || lower == "on" || lower == "yes" || lower == "true") return true;
  if (lower == "0" || lower == "no" || lower == "off" || lower == "false") return false;
  return std::nullopt;
}

bool touches_access(const CliCommand& command) {
  if (!std::holds_alternative<std::monostate>(command.password) || command.enroll || command.allow) return true;
  return std::any_of(command.sets.begin(), command.sets.end(), [](const auto& pair) {
    return pair.first == "clip_sync" || pair.first == "record_auto" || pair.first == "ask_own_devices" ||
           pair.first == "ask_own_device_files";
  });
}

std::string help_text() {
  std::string text;
  text += fmt::format("Pontra - wiersz polecen (wdrozenia w firmie, docs: https://{}/wdrozenie)\n",
                      appconfig::product_host());
  text += "  --get-id                      wypisz ID tego komputera (czeka na rejestracje do 60 s)\n";
  text +=
      "  --set-password <haslo>|-      haslo dostepu nienadzorowanego (min. 8 znakow; - = z wejscia standardowego)\n";
  text += "  --clear-password              usun haslo dostepu nienadzorowanego\n";
  text += fmt::format(
      "  --enroll <{}...>|-        przypisz komputer do konta jednorazowym tokenem (Konto > Wdrozenie w firmie;\n",
      kEnrollTokenPrefix);
  text += "                                - = token z wejscia standardowego, nie widac go w liscie procesow)\n";
  text +=
      "  --unattended-allow <lista>    kto moze wejsc haslem: ID i e-maile kont po przecinku; \"\" = kazdy z haslem\n";
  text += "  --set klucz=wartosc           ustawienie: name, ask_own_devices, ask_own_device_files, keep_awake,\n";
  text +=
      "                                autostart, openh264, clip_sync, record_auto, lock_after_disconnect (on/off)\n";
  text +=
      "  --user <login>                macOS, Linux jako root (sudo, MDM): konto, ktorego aplikacje konfigurujesz\n";
  text += "Haslo, lista, przypisanie, ask_own_devices, ask_own_device_files, clip_sync i record_auto: nigdy w czasie\n";
  text +=
      "polaczenia zdalnego. Windows z usluga: tylko administrator. Bez uslugi oslabienie dostepu zatwierdza osoba "
      "przy\n";
  text +=
      "komputerze w aplikacji - chyba ze polecenie uruchomil administrator (macOS, Linux: sudo pontra --user "
      "\"$USER\" ...).\n";
  text +=
      "Kody wyjscia: 0 ok, 1 blad sieci/rejestracji/zapisu, 2 zle argumenty, 3 brak administratora, 4 serwer "
      "odrzucil token,\n";
  text += "5 trwa polaczenie zdalne (zmiana dostepu po jego zakonczeniu, przy komputerze).";
  return text;
}

}  // namespace pontra::cli
