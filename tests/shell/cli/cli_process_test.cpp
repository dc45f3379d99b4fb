// The command-line mode as a whole process: messages, exit codes, the help text, standard input, the account
// switch and the reload request, with a temporary HOME and XDG folders. As root (CI) every command that gets past
// the administrator check runs with "--user" for an account the tests create and remove.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "process_fixture.hpp"
#include "shell/access_guard/check.hpp"

namespace pontra::test {
namespace {

struct BadCase {
  std::vector<std::string> args;
  std::string message;
};

TEST_F(CliProcess, MalformedCommandLines) {
  const std::string keys =
      "name, ask_own_devices, ask_own_device_files, keep_awake, autostart, openh264, clip_sync, record_auto, "
      "lock_after_disconnect";
  const BadCase cases[] = {
      {{"--get-id", "--frobnicate"}, "nieznana opcja --frobnicate (--help)"},
      {{"--help", "--frobnicate"}, "nieznana opcja --frobnicate (--help)"},
      {{"--get-id", "get-id"}, "nieznana opcja get-id (--help)"},
      {{"--set-password"}, "--set-password: brak wartosci"},
      {{"--get-id", "--enroll"}, "--enroll: brak wartosci"},
      {{"--get-id", "--unattended-allow"}, "--unattended-allow: brak wartosci"},
      {{"--get-id", "--user"}, "--user: brak wartosci"},
      {{"--set"}, "--set: brak wartosci"},
      {{"--set", "name"}, "--set: klucz=wartosc"},
      {{"--set", "Name=Biuro"}, "--set: nieznany klucz Name (dostepne: " + keys + ")"},
      {{"--set", "=x"}, "--set: nieznany klucz  (dostepne: " + keys + ")"},
      {{"--set", "name=   "}, "--set name: 1-64 znaki"},
      {{"--set", "name=" + std::string(65, 'a')}, "--set name: 1-64 znaki"},
      {{"--set", "keep_awake= on"}, "--set keep_awake: wartosc on/off"},
      {{"--set", "lock_after_disconnect="}, "--set lock_after_disconnect: wartosc on/off"},
      {{"--enroll", "krv_e_abc"}, "--enroll: token zaczyna sie od krv_e_ (Konto > Wdrozenie w firmie)"},
      {{"--enroll", "krv_e_abc$def"}, "--enroll: token zaczyna sie od krv_e_ (Konto > Wdrozenie w firmie)"},
      {{"--unattended-allow", "123456789, jan@"},
       "--unattended-allow: zly wpis \"jan@\" (9 cyfr ID albo e-mail konta)"},
      {{"--get-id", "--user", "jan kowalski"}, "--user: nazwa konta (login) uzytkownika"},
      {{"--get-id", "--user", std::string(65, 'u')}, "--user: nazwa konta (login) uzytkownika"},
      {{"--set-password", "-", "--enroll", "-"},
       "--set-password - i --enroll -: tylko jedno z wejscia standardowego (drugie osobnym poleceniem)"},
  };
  for (const BadCase& c : cases) {
    const ProcessResult result = run(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.message;
    EXPECT_EQ(result.err, c.message + "\n");
    EXPECT_EQ(result.out, "");
  }
  EXPECT_FALSE(fs::exists(data_dir()));
  EXPECT_FALSE(fs::exists(reload_trace()));
}

TEST_F(CliProcess, HelpText) {
  const std::string golden = read_file(PONTRA_CLI_HELP_GOLDEN);
  ASSERT_FALSE(golden.empty());
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                        {"-h"},
                                        {"/?"},
                                        {"--get-id", "--set", "keep_awake=on", "--help", "--clear-password"}}) {
    const ProcessResult result = run(args);
    EXPECT_EQ(result.exit_code, 0) << args[0];
    EXPECT_EQ(result.out, golden);
    EXPECT_EQ(result.err, "");
  }
  // "--get-id" taken as the login leaves nothing to do.
  const ProcessResult nothing = run({"--user", "--get-id"});
  EXPECT_EQ(nothing.exit_code, 2);
  EXPECT_EQ(nothing.out, golden);
  EXPECT_EQ(nothing.err, "");
  EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(CliProcess, WithoutACommandTheApplicationStarts) {
  const ProcessResult result = run({"--background"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(read_file(xdg_data_ / "driver-starts"), "--background\n");
}

TEST_F(CliProcess, TrimmedNameAndReloadRequest) {
  const ProcessResult result = run(as_account({"--set", "name=  Biuro 7  "}));
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "name =   Biuro 7  \n");
  EXPECT_EQ(result.out, "");
  auto stored = config::config_from_json(read_file(data_dir() / "config.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored.value().name, "Biuro 7");
  EXPECT_TRUE(stored.value().name_pending);
  // The reload child holds the output pipes until it ends, so its trace is complete when the run returns.
  EXPECT_EQ(read_file(reload_trace()), "--background --reload-config\n");
}

TEST_F(CliProcess, StoredIdNeedsNoNetworkAndNoReload) {
  config::Config config = config::default_config();
  config.device_id = "918273645";
  config.signal_url = "wss://127.0.0.1:1/ws";  // nothing listens there
  store(config);
  const ProcessResult result = run(as_account({"--get-id"}));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "918273645\n");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(reload_trace()));
}

TEST_F(CliProcess, StandardInputFaults) {
  config::Config config = config::default_config();
  store(config);
  const std::string before = read_file(data_dir() / "config.json");

  ProcessResult result = run(as_account({"--enroll", "-"}));
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, "--enroll -: na wejsciu standardowym token krv_e_... (Konto > Wdrozenie w firmie)\n");

  result = run(as_account({"--set", "keep_awake=off", "--set-password", "-"}), "1234567\r\n");
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, "haslo musi miec co najmniej 8 znakow\n");
  EXPECT_EQ(read_file(data_dir() / "config.json"), before);
  EXPECT_FALSE(fs::exists(reload_trace()));

  result = run(as_account({"--set-password", "-"}), "12345678\n");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto identity = read_file(data_dir() / "identity.json");
  EXPECT_NE(identity.find("$argon2id$v=19$m=19456,t=2,p=1$"), std::string::npos) << identity;
  EXPECT_EQ(identity.find("12345678"), std::string::npos);
}

TEST_F(CliProcess, SessionMarkerRefusesAccessChanges) {
  store(config::default_config());
  std::ofstream(data_dir() / "session-active") << "4242";
  const std::string refusal =
      "trwa polaczenie zdalne z tym komputerem - zmien ustawienia dostepu po jego zakonczeniu, przy komputerze\n";
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--unattended-allow", "123456789"}, {"--set", "clip_sync=off"}}) {
    const ProcessResult result = run(as_account(args));
    EXPECT_EQ(result.exit_code, 5) << args[0];
    EXPECT_EQ(result.err, refusal);
  }
  EXPECT_FALSE(fs::exists(reload_trace()));
  const ProcessResult name = run(as_account({"--set", "name=Recepcja"}));
  EXPECT_EQ(name.exit_code, 0) << name.err;
}

// The administrator's password change is approved by the command line itself; a hash written into identity.json
// by hand is not, and the next start sets it back.
TEST_F(CliProcess, AdministratorPasswordIsApprovedAHandWrittenOneIsHeld) {
  if (!is_root()) GTEST_SKIP() << "needs root";
  store(config::default_config());
  const auto check = [&] {
    config::Config config = config::load_config(data_dir());
    auto held = access_guard::access_guard_check(data_dir(), config);
    TestAccount::get().give_tree(TestAccount::get().home());
    return held;
  };
  ASSERT_FALSE(check());

  const ProcessResult result = run(as_account({"--set-password", "-"}), "12345678\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::optional<std::string> approved = config::load_config(data_dir()).unattended_password_hash;
  ASSERT_TRUE(approved);
  EXPECT_FALSE(check());

  const std::string other = "$argon2id$v=19$m=19456,t=2,p=1$b3RoZXJzYWx0$b3RoZXJoYXNo";
  std::string identity = read_file(data_dir() / "identity.json");
  const std::size_t at = identity.find(*approved);
  ASSERT_NE(at, std::string::npos) << identity;
  identity.replace(at, approved->size(), other);
  std::ofstream(data_dir() / "identity.json", std::ios::binary | std::ios::trunc) << identity;

  const auto held = check();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->labels, std::vector<std::string>{"unatt.title"});
  EXPECT_EQ(held->requested.password, other);
  EXPECT_EQ(config::load_config(data_dir()).unattended_password_hash, approved);
}

// The application's own executable two processes up (a shell between them) still counts.
TEST_F(CliProcess, StartedBelowTheApplication) {
  const fs::path fake_app = tmp_ / "bin" / "pontra";
  fs::create_directories(fake_app.parent_path());
  fs::copy_file("/bin/bash", fake_app);
  ::chmod(fake_app.parent_path().c_str(), 0755);
  const auto through_app = [&](const std::vector<std::string>& args) {
    std::string command = runnable(kBinary);
    for (const std::string& arg : as_account(args)) command += " " + arg;
    return run_process({fake_app.string(), "-c", "/bin/sh -c '" + command + "; exit $?'; exit $?"}, env());
  };
  ProcessResult result = through_app({"--set-password", "short"});
  EXPECT_EQ(result.exit_code, 5);
  EXPECT_EQ(result.err, "zmiana bezpieczenstwa nie z procesu Pontrej - uruchom polecenie przy komputerze\n");
  result = through_app({"--set", "keep_awake=off"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "keep_awake = off\n");
}

TEST_F(CliProcess, UserOptionNeedsRoot) {
  if (is_root()) GTEST_SKIP() << "runs as root";
  const ProcessResult result = run({"--user", "anna", "--get-id"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, "--user tylko jako root (sudo, skrypt MDM); bez niego polecenie dotyczy biezacego konta\n");
}

TEST_F(CliProcess, RootConfiguresAnotherAccount) {
  if (!is_root()) GTEST_SKIP() << "needs root";
  const TestAccount& account = TestAccount::get();

  ProcessResult result = run({"--get-id"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err,
            "jako root podaj --user <login>: konto, ktorego aplikacje Pontra konfigurujesz (np. sudo pontra --user "
            "\"$USER\" ...)\n");
  result = run({"--user", "root", "--set", "keep_awake=on"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "--user: konto zwyklego uzytkownika (nie root)\n");
  result = run({"--user", "pcli-missing", "--set", "keep_awake=on"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "--user: nie ma konta pcli-missing\n");
  EXPECT_FALSE(fs::exists(home_ / ".local"));

  result = run({"--user", account.name(), "--set", "record_auto=on", "--unattended-allow", "jan@firma.pl"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "lista dozwolonych: jan@firma.pl\nrecord_auto = on\n");  // approved, no note
  for (const char* file : {"config.json", "identity.json", "access.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((data_dir() / file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_uid, account.uid()) << file;
    EXPECT_EQ(st.st_gid, account.gid()) << file;
  }
  struct stat st {};
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, account.uid());
  auto access = config::access_from_json(read_file(data_dir() / "access.json"));
  ASSERT_TRUE(access);
  EXPECT_TRUE(access.value().record_auto);
  EXPECT_EQ(access.value().allow, std::vector<std::string>{"jan@firma.pl"});
  EXPECT_EQ(read_file(reload_trace()), "--background --reload-config\n");
  // Nothing landed in the HOME the command was started with.
  EXPECT_FALSE(fs::exists(home_ / ".local"));
  EXPECT_TRUE(fs::is_empty(xdg_data_));
}

// The real program on a machine without a display: its reload child finds no running instance and has nothing
// to reload, so the caller sees only the command's own line and the log file tells why nothing happened.
TEST_F(CliProcess, ReloadChildWithoutDisplayEndsQuietly) {
  config::Config config = config::default_config();
  config.keep_awake = false;
  store(config);
  std::vector<std::string> args = as_account({"--set", "keep_awake=on"});
  args.insert(args.begin(), runnable(PONTRA_APP_BINARY));
  const ProcessResult result = run_process(args, env());
  // The child holds the output pipes until it ends, so its output is complete when the run returns.
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "keep_awake = on\n");
  EXPECT_EQ(result.out, "");
  const fs::path home = is_root() ? TestAccount::get().home() : home_;
  const std::string log = read_file(home / ".local/state/dunmar-remote/logs/krv.log");
  EXPECT_NE(log.find(" INFO  app: przeladowanie ustawien: brak dzialajacej aplikacji i ekranu - nie ma czego "
                     "przeladowac\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace pontra::test
