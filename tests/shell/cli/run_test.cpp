#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>

#include "shell/cli/cli.hpp"
#include "shell/config/config.hpp"
#include "shell/config/store.hpp"
#include "support/temp_dir.hpp"

namespace pontra::cli {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The command-line mode in this process with every outside effect replaced by a recording.
class CliRun : public ::testing::Test {
 protected:
  CliRun() {
    context_.out = &out_;
    context_.err = &err_;
    context_.effective_uid = 1000;
    context_.read_stdin_line = [this]() -> std::optional<std::string> {
      ++stdin_reads_;
      if (stdin_.empty()) return std::nullopt;
      auto line = stdin_.front();
      stdin_.pop_front();
      return line;
    };
    context_.parent_is_app = [this] { return parent_is_app_; };
    context_.switch_user = [this](const std::string& login) -> std::optional<std::string> {
      switched_to_ = login;
      return switch_error_;
    };
    context_.home_from_passwd = [] {};
    context_.data_dir = [this] { return data_dir_; };
    context_.hash_password = [](std::string_view password) -> crypto::Expected<std::string> {
      return "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$" + std::string(password);
    };
    context_.choose_signal_url = [](std::string_view url) { return "chosen:" + std::string(url); };
    context_.enroll_with_token = [this](const std::string& url, const std::string& id, const std::string& key,
                                        const std::string& token,
                                        const std::filesystem::path& account) -> crypto::Expected<void, std::string> {
      direct_calls_.push_back(url + "|" + id + "|" + key + "|" + token + "|" + account.string());
      if (direct_failure_) return crypto::failure(*direct_failure_);
      return {};
    };
    context_.cli_enroll = [this](const config::Config& config, const std::filesystem::path& dir,
                                 const std::optional<std::string>& token) -> EnrollOutcome {
      registered_with_.push_back(config.device_key + "|" + dir.string() + "|" + token.value_or("none"));
      return register_outcome_;
    };
    context_.approve_access = [this](const std::filesystem::path&, const config::Config&, bool with_account) {
      approvals_.push_back(with_account);
    };
    context_.spawn_reload = [this] { ++reloads_; };
    context_.app_init = [this](const std::filesystem::path&) { ++engine_inits_; };
    context_.join_session = [this] { ++session_joins_; };
  }

  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/pontra");
    const CliOutcome outcome = parse_cli(args, context_);
    EXPECT_TRUE(outcome.handled);
    return outcome.exit_code;
  }
  config::Config stored() { return config::load_config(*data_dir_); }
  void store(const config::Config& config) { ASSERT_TRUE(config::save_config_for_cli(config, *data_dir_)); }
  std::filesystem::path config_file() const { return *data_dir_ / "config.json"; }

  test::TempDir tmp_;
  std::optional<std::filesystem::path> data_dir_ = tmp_ / "data";
  std::ostringstream out_, err_;
  CliContext context_;
  std::deque<std::string> stdin_;
  int stdin_reads_ = 0;
  bool parent_is_app_ = false;
  std::optional<std::string> switched_to_;
  std::optional<std::string> switch_error_;
  std::vector<std::string> direct_calls_;
  std::optional<std::string> direct_failure_;
  std::vector<std::string> registered_with_;
  EnrollOutcome register_outcome_ = std::string("123456789");
  std::vector<bool> approvals_;
  int reloads_ = 0;
  int engine_inits_ = 0;
  int session_joins_ = 0;
};

TEST_F(CliRun, NoTriggerIsNotHandled) {
  for (std::vector<std::string> args : {std::vector<std::string>{"pontra"},
                                        {"pontra", "--background"},
                                        {"pontra", "--user", "alice"},
                                        {"pontra", "pontra://login?t=x"}}) {
    EXPECT_FALSE(parse_cli(args, context_).handled);
  }
  EXPECT_EQ(out_.str() + err_.str(), "");
  EXPECT_FALSE(std::filesystem::exists(*data_dir_));
}

TEST_F(CliRun, NameIsStoredTrimmedAndPrintedAsGiven) {
  EXPECT_EQ(run({"--set", "name=  Recepcja 2  "}), 0);
  EXPECT_EQ(err_.str(), "name =   Recepcja 2  \n");
  EXPECT_EQ(out_.str(), "");
  const config::Config config = stored();
  EXPECT_EQ(config.name, "Recepcja 2");
  EXPECT_TRUE(config.name_pending);
  EXPECT_EQ(reloads_, 1);
  EXPECT_TRUE(approvals_.empty());
}

TEST_F(CliRun, UnchangedCommandSavesButDoesNotReload) {
  config::Config config = config::default_config();
  config.keep_awake = false;
  config.name = "Biuro";
  store(config);

  EXPECT_EQ(run({"--set", "keep_awake=off"}), 0);
  EXPECT_EQ(run({"--get-id"}), 0);  // registers, so the ID is new
  EXPECT_EQ(reloads_, 1);
  EXPECT_EQ(run({"--get-id", "--set", "keep_awake=0"}), 0);
  EXPECT_EQ(reloads_, 1);
  // name_pending changes even when the name is the same.
  EXPECT_EQ(run({"--set", "name=Biuro"}), 0);
  EXPECT_EQ(reloads_, 2);
  EXPECT_EQ(err_.str(), "keep_awake = off\nkeep_awake = 0\nname = Biuro\n");
  reloads_ = 0;

  EXPECT_EQ(run({"--set", "keep_awake=on", "--set", "lock_after_disconnect=yes", "--set", "openh264=0"}), 0);
  EXPECT_EQ(reloads_, 1);
  config = stored();
  EXPECT_TRUE(config.keep_awake);
  EXPECT_TRUE(config.lock_on_end);
  EXPECT_FALSE(config.openh264);
}

TEST_F(CliRun, EveryOnOffKeyReachesItsField) {
  EXPECT_EQ(run({"--set", "ask_own_devices=on", "--set", "ask_own_device_files=on", "--set", "autostart=off", "--set",
                 "clip_sync=off", "--set", "record_auto=on"}),
            0);
  const config::Config config = stored();
  EXPECT_TRUE(config.ask_own_devices);
  EXPECT_TRUE(config.ask_own_device_files);
  EXPECT_FALSE(config.autostart);
  EXPECT_FALSE(config.clip_sync);
  EXPECT_TRUE(config.record_auto);
  EXPECT_EQ(err_.str(),
            "ask_own_devices = on\nask_own_device_files = on\nautostart = off\nclip_sync = off\nrecord_auto = on\n"
            "oslabienie dostepu (np. nowe haslo, przypisanie do konta) zadziala po zatwierdzeniu w aplikacji Pontra "
            "przy komputerze\n");
}

TEST_F(CliRun, AllowList) {
  EXPECT_EQ(run({"--unattended-allow", "987-654-321, Szef@Firma.pl"}), 0);
  EXPECT_EQ(stored().unattended_allow, (std::vector<std::string>{"987654321", "szef@firma.pl"}));
  EXPECT_TRUE(err_.str().starts_with("lista dozwolonych: 987654321, szef@firma.pl\n")) << err_.str();
  err_.str("");
  EXPECT_EQ(run({"--unattended-allow", ""}), 0);
  EXPECT_TRUE(stored().unattended_allow.empty());
  EXPECT_TRUE(err_.str().starts_with("lista dozwolonych: brak (kazdy z haslem)\n")) << err_.str();
}

TEST_F(CliRun, PasswordFromStandardInput) {
  stdin_ = {"  zaq1 @WSX  "};
  EXPECT_EQ(run({"--set-password", "-"}), 0);
  EXPECT_EQ(stored().unattended_password_hash, "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$  zaq1 @WSX  ");
  EXPECT_NE(read_file(*data_dir_ / "identity.json").find("unattended_password_hash"), std::string::npos);
  EXPECT_EQ(reloads_, 1);

  EXPECT_EQ(run({"--clear-password"}), 0);
  EXPECT_EQ(stored().unattended_password_hash, std::nullopt);
  EXPECT_EQ(reloads_, 2);
}

TEST_F(CliRun, ShortOrMissingPasswordSavesNothing) {
  store(config::default_config());
  const std::string before = read_file(config_file());
  struct Case {
    std::vector<std::string> args;
    std::deque<std::string> input;
  };
  const Case cases[] = {
      {{"--set", "name=Nowa", "--set-password", "-"}, {"1234567"}},
      {{"--set-password", "-"}, {}},
      {{"--set-password", "\xC5\x82\xC5\x82\xC5\x82\xC5\x82\xC5\x82\xC5\x82\xC5\x82"}, {}},  // 7 characters, 14 bytes
  };
  for (const Case& c : cases) {
    stdin_ = c.input;
    err_.str("");
    EXPECT_EQ(run(c.args), 2);
    EXPECT_TRUE(err_.str().ends_with("haslo musi miec co najmniej 8 znakow\n")) << err_.str();
    EXPECT_EQ(read_file(config_file()), before);
  }
  EXPECT_EQ(reloads_, 0);
}

TEST_F(CliRun, FailedHashIsAnErrorAndChangesNothing) {
  store(config::default_config());
  const std::string before = read_file(config_file());
  context_.hash_password = [](std::string_view) -> crypto::Expected<std::string> {
    return crypto::failure("random source unavailable");
  };
  EXPECT_EQ(run({"--set-password", "dlugie haslo"}), 1);
  EXPECT_EQ(err_.str(), "nie udalo sie obliczyc skrotu hasla (random source unavailable) - nic nie zapisano\n");
  EXPECT_EQ(read_file(config_file()), before);
  EXPECT_EQ(stored().unattended_password_hash, std::nullopt);
  EXPECT_EQ(reloads_, 0);
}

TEST_F(CliRun, StoredIdIsPrintedWithoutRegistering) {
  config::Config config = config::default_config();
  config.device_id = "555666777";
  store(config);
  EXPECT_EQ(run({"--get-id"}), 0);
  EXPECT_EQ(out_.str(), "555666777\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_TRUE(registered_with_.empty());
  EXPECT_TRUE(direct_calls_.empty());
  EXPECT_EQ(reloads_, 0);
}

TEST_F(CliRun, MissingIdIsRegisteredAndSaved) {
  EXPECT_EQ(run({"--get-id"}), 0);
  EXPECT_EQ(out_.str(), "123456789\n");
  ASSERT_EQ(registered_with_.size(), 1u);
  EXPECT_TRUE(registered_with_[0].ends_with("|none"));
  EXPECT_EQ(stored().device_id, "123456789");
  EXPECT_EQ(reloads_, 1);
}

TEST_F(CliRun, RegistrationFailureKeepsOtherChanges) {
  register_outcome_ = CliFailure{1,
                                 "brak rejestracji na serwerze w 60 s (siec, zapora, serwer proxy?) - sprobuj "
                                 "ponownie"};
  EXPECT_EQ(run({"--get-id", "--set", "name=Kasa"}), 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(),
            "name = Kasa\nbrak rejestracji na serwerze w 60 s (siec, zapora, serwer proxy?) - sprobuj "
            "ponownie\n");
  EXPECT_EQ(stored().name, "Kasa");
  EXPECT_EQ(stored().device_id, std::nullopt);
  EXPECT_EQ(reloads_, 1);
}

TEST_F(CliRun, EnrolmentThroughRegistration) {
  register_outcome_ = std::string("222333444");
  EXPECT_EQ(run({"--enroll", "krv_e_token123", "--get-id"}), 0);
  ASSERT_EQ(registered_with_.size(), 1u);
  EXPECT_TRUE(registered_with_[0].ends_with("|krv_e_token123"));
  EXPECT_EQ(out_.str(), "222333444\n");
  EXPECT_TRUE(err_.str().starts_with("komputer 222333444 przypisany do konta\n")) << err_.str();

  out_.str("");
  std::filesystem::remove(config_file());
  std::filesystem::remove(*data_dir_ / "identity.json");
  register_outcome_ = CliFailure{4, enroll_error_text("enroll_token_invalid")};
  EXPECT_EQ(run({"--enroll", "krv_e_token123", "--get-id"}), 4);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(reloads_, 2);  // an enrolment attempt counts as a change
}

TEST_F(CliRun, DirectEnrolmentMapsFailureCodes) {
  config::Config config = config::default_config();
  config.device_id = "111222333";
  config.signal_url = "wss://signal.test/ws";
  store(config);
  struct Case {
    std::optional<std::string> failure;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt, 0, "komputer 111222333 przypisany do konta"},
      {"enroll_token_invalid", 4,
       "token nieznany, uzyty, odwolany albo wygasl - utworz nowy: Konto > Wdrozenie w firmie"},
      {"conflict", 4, "komputer jest przypisany do innego konta - odepnij go tam (Konto > Urzadzenia) i powtorz"},
      {"rate_limited", 4, "za duzo prob - sprobuj za godzine"},
      {"device_blocked", 4, "konto zablokowalo ten komputer (\"To nie ja\") - odblokuj go w koncie i powtorz"},
      {"api_not_allowed", 4, "adres serwera spoza konfiguracji - sprawdz serwer w Ustawieniach"},
      {"invalid_device_proof", 4, "serwer odrzucil przypisanie: invalid_device_proof"},
      {"http_502", 4, "serwer odrzucil przypisanie: http_502"},
      {"brak klucza tozsamosci", 1, "serwer odrzucil przypisanie: brak klucza tozsamosci"},
  };
  for (const Case& c : cases) {
    direct_failure_ = c.failure;
    out_.str("");
    err_.str("");
    EXPECT_EQ(run({"--get-id", "--enroll", "krv_e_direct1"}), c.code) << c.message;
    EXPECT_TRUE(err_.str().starts_with(c.message + "\n")) << err_.str();
    EXPECT_EQ(out_.str(), c.failure ? "" : "111222333\n");
  }
  EXPECT_TRUE(registered_with_.empty());
  ASSERT_FALSE(direct_calls_.empty());
  EXPECT_EQ(direct_calls_[0], "chosen:wss://signal.test/ws|111222333|" + config.device_key + "|krv_e_direct1|" +
                                  (*data_dir_ / "account.json").string());
  EXPECT_EQ(reloads_, static_cast<int>(std::size(cases)));
}

TEST_F(CliRun, AdministratorApprovesWithTheAccountOnlyAfterSuccess) {
  context_.effective_uid = 0;
  EXPECT_EQ(run({"--user", "anna", "--set", "clip_sync=off"}), 0);
  EXPECT_EQ(switched_to_, "anna");
  EXPECT_EQ(err_.str(), "clip_sync = off\n");  // no waiting-for-approval note
  EXPECT_EQ(run({"--user", "anna", "--get-id", "--enroll", "krv_e_admin01"}), 0);
  register_outcome_ = CliFailure{4, "x"};
  std::filesystem::remove_all(*data_dir_);
  EXPECT_EQ(run({"--user", "anna", "--enroll", "krv_e_admin01"}), 4);
  EXPECT_EQ(approvals_, (std::vector<bool>{false, true, false}));
}

TEST_F(CliRun, AdministratorChecks) {
  EXPECT_EQ(run({"--user", "anna", "--get-id"}), 2);
  EXPECT_EQ(err_.str(), "--user tylko jako root (sudo, skrypt MDM); bez niego polecenie dotyczy biezacego konta\n");
  EXPECT_EQ(switched_to_, std::nullopt);

  context_.effective_uid = 0;
  switch_error_ = "--user: konto zwyklego uzytkownika (nie root)";
  err_.str("");
  EXPECT_EQ(run({"--user", "toor", "--get-id"}), 1);
  EXPECT_EQ(err_.str(), "--user: konto zwyklego uzytkownika (nie root)\n");
  EXPECT_FALSE(std::filesystem::exists(*data_dir_));
}

// The hint is for the caller's shell to expand: this process's own USER (root under sudo, or none) never shows.
TEST_F(CliRun, UserHintStaysForTheShellToExpand) {
  const char* saved = std::getenv("USER");
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  const std::string root_message =
      "jako root podaj --user <login>: konto, ktorego aplikacje Pontra konfigurujesz (np. sudo pontra --user "
      "\"$USER\" ...)\n";
  const std::string help_line =
      "\nkomputerze w aplikacji - chyba ze polecenie uruchomil administrator (macOS, Linux: sudo pontra --user "
      "\"$USER\" ...).\n";
  for (const char* user : {static_cast<const char*>(nullptr), "root", "alice", ""}) {
    if (user) {
      ::setenv("USER", user, 1);
    } else {
      ::unsetenv("USER");
    }
    const std::string label = user ? user : "(unset)";
    out_.str("");
    err_.str("");
    context_.effective_uid = 1000;
    EXPECT_EQ(run({"--help"}), 0);
    EXPECT_NE(out_.str().find(help_line), std::string::npos) << label << "\n" << out_.str();
    context_.effective_uid = 0;
    EXPECT_EQ(run({"--get-id"}), 2);
    EXPECT_EQ(err_.str(), root_message) << label;
  }
  if (before) {
    ::setenv("USER", before->c_str(), 1);
  } else {
    ::unsetenv("USER");
  }
  EXPECT_EQ(switched_to_, std::nullopt);
}

TEST_F(CliRun, AccessGuard) {
  parent_is_app_ = true;
  EXPECT_EQ(run({"--set-password", "short"}), 5);  // refused before the length is looked at
  EXPECT_EQ(err_.str(), "zmiana bezpieczenstwa nie z procesu Pontrej - uruchom polecenie przy komputerze\n");
  EXPECT_EQ(run({"--set", "keep_awake=off"}), 0);

  parent_is_app_ = false;
  std::filesystem::create_directories(*data_dir_);
  std::ofstream(*data_dir_ / "session-active") << "4242";
  for (std::vector<std::string> args : {std::vector<std::string>{"--unattended-allow", ""},
                                        {"--set", "clip_sync=on"},
                                        {"--enroll", "krv_e_during1"},
                                        {"--clear-password"}}) {
    err_.str("");
    EXPECT_EQ(run(args), 5) << args[0];
    EXPECT_EQ(err_.str(),
              "trwa polaczenie zdalne z tym komputerem - zmien ustawienia dostepu po jego zakonczeniu, przy "
              "komputerze\n");
  }
  EXPECT_EQ(run({"--set", "name=Sala"}), 0);
  EXPECT_EQ(stored().name, "Sala");
  EXPECT_TRUE(registered_with_.empty());
}

// After the switch the parents' executables belong to another account and may not be readable any more.
TEST_F(CliRun, ParentsAreLookedAtBeforeTheAccountSwitch) {
  context_.effective_uid = 0;
  context_.parent_is_app = [this] { return !switched_to_.has_value(); };
  EXPECT_EQ(run({"--user", "anna", "--set-password", "dlugie haslo"}), 5);
  EXPECT_EQ(switched_to_, "anna");
  EXPECT_FALSE(std::filesystem::exists(*data_dir_));
}

TEST_F(CliRun, StandardInputRules) {
  EXPECT_EQ(run({"--set-password", "-", "--enroll", "-"}), 2);
  EXPECT_EQ(err_.str(),
            "--set-password - i --enroll -: tylko jedno z wejscia standardowego (drugie osobnym poleceniem)\n");
  EXPECT_EQ(stdin_reads_, 0);

  const std::string stdin_message =
      "--enroll -: na wejsciu standardowym token krv_e_... (Konto > Wdrozenie w firmie)\n";
  for (std::deque<std::string> input : {std::deque<std::string>{}, {"krv_e_"}, {"krv_e_bad token"}}) {
    stdin_ = input;
    err_.str("");
    EXPECT_EQ(run({"--enroll", "-"}), 2);
    EXPECT_EQ(err_.str(), stdin_message);
  }
  stdin_ = {"  krv_e_fromstdin  "};
  EXPECT_EQ(run({"--enroll", "-"}), 0);
  ASSERT_EQ(registered_with_.size(), 1u);
  EXPECT_TRUE(registered_with_[0].ends_with("|krv_e_fromstdin"));
}

// The engine's start-up duties (tool folders in the data home, the leftover sweep) come only with a registration
// or an enrolment.
TEST_F(CliRun, OnlyRegistrationAndEnrolmentStartTheEngine) {
  struct Case {
    std::vector<std::string> args;
    bool with_id;
    int exit_code;
    int inits;
  };
  const Case cases[] = {
      {{"--set", "keep_awake=on"}, false, 0, 0},
      {{"--set-password", "-"}, false, 2, 0},  // standard input is empty: refused
      {{"--clear-password", "--unattended-allow", "jan@firma.pl"}, false, 0, 0},
      {{"--get-id"}, true, 0, 0},
      {{"--get-id"}, false, 0, 1},
      {{"--enroll", "krv_e_token123"}, true, 0, 1},
      {{"--enroll", "krv_e_token123"}, false, 0, 1},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(*data_dir_);
    config::Config config = config::default_config();
    if (c.with_id) config.device_id = "555666777";
    store(config);
    engine_inits_ = 0;
    EXPECT_EQ(run(c.args), c.exit_code) << c.args[0];
    EXPECT_EQ(engine_inits_, c.inits) << c.args[0] << (c.with_id ? " with an ID" : " without an ID");
  }
}

TEST_F(CliRun, OnlyASwitchToAnotherAccountJoinsItsSession) {
  EXPECT_EQ(run({"--set", "name=Biuro 1"}), 0);
  EXPECT_EQ(session_joins_, 0) << "the caller's own session is the right one";
  context_.effective_uid = 0;
  switch_error_ = "nie udalo sie przejsc na konto anna";
  EXPECT_EQ(run({"--user", "anna", "--set", "name=Biuro 2"}), 1);
  EXPECT_EQ(session_joins_, 0);
  switch_error_.reset();
  EXPECT_EQ(run({"--user", "anna", "--set", "name=Biuro 2"}), 0);
  EXPECT_EQ(session_joins_, 1);
  EXPECT_EQ(reloads_, 2);
}

TEST_F(CliRun, NoDataDirectory) {
  data_dir_.reset();
  EXPECT_EQ(run({"--set", "keep_awake=on"}), 1);
  EXPECT_EQ(err_.str(), "brak katalogu danych uzytkownika (HOME / APPDATA)\n");
}

TEST_F(CliRun, SaveFailureStopsApprovalAndReloadAndHintsOnlyAtARefusedWrite) {
  context_.effective_uid = 0;
  const std::string hint = " - uruchom jako uzytkownik aplikacji (sudo pontra --user <login>)\n";
  // A file where the data directory should be: no folder can be made there, whoever runs the test, and running as
  // another account would not help.
  std::ofstream(tmp_ / "blocker") << "x";
  data_dir_ = tmp_ / "blocker" / "data";
  EXPECT_EQ(run({"--user", "anna", "--set", "keep_awake=off"}), 1);
  const std::string expected_start =
      "keep_awake = off\nnie udalo sie zapisac konfiguracji w " + data_dir_->string() + " (";
  EXPECT_TRUE(err_.str().starts_with(expected_start)) << err_.str();
  EXPECT_TRUE(err_.str().ends_with(")\n")) << err_.str();
  EXPECT_EQ(err_.str().find("uruchom jako"), std::string::npos);
  EXPECT_TRUE(approvals_.empty());
  EXPECT_EQ(reloads_, 0);

  // A folder that refuses the write: immutable for root, read-only for anyone else.
  data_dir_ = tmp_ / "locked";
  std::filesystem::create_directories(*data_dir_);
  const bool locked = ::geteuid() == 0
                          ? std::system(("chattr +i " + data_dir_->string() + " 2>/dev/null").c_str()) == 0
                          : ::chmod(data_dir_->c_str(), 0500) == 0;
  if (!locked) GTEST_SKIP() << "no way to refuse a write to this folder here";
  err_.str("");
  EXPECT_EQ(run({"--user", "anna", "--set", "keep_awake=off"}), 1);
  if (::geteuid() == 0) (void)std::system(("chattr -i " + data_dir_->string()).c_str());
  EXPECT_TRUE(err_.str().ends_with(hint)) << err_.str();
  EXPECT_EQ(reloads_, 0);
}

}  // namespace
}  // namespace pontra::cli
