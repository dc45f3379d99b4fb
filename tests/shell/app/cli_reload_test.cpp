// An administrator's change from the command line reaches the account's running program, whose session bus is not
// the one of the shell the command was typed in: after the switch to the account the reload request goes to that
// account's bus, found in its runtime folder. Run in this process as root would run it, with the account switch
// left out (the program runs as the same user here) and a folder of the test's own as the runtime folders' root.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "shell/app/process_fixture.hpp"
#include "shell/cli/cli.hpp"
#include "shell/cli/system.hpp"

namespace pontra::test {
namespace {

using namespace std::chrono_literals;

bool log_has(const AppWorld& world, const std::string& text) {
  return read_file(world.app_log()).find(text) != std::string::npos;
}

// Leaves the process's session variables as they were.
class KeptEnvironment {
 public:
  KeptEnvironment() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~KeptEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(CliReload, APasswordSetByTheAdministratorReachesTheRunningProgramOnItsOwnBus) {
  TempDir runtime_root;
  AppWorld world(1280, 1024, runtime_root / std::to_string(::getuid()) / "bus");
  auto running = world.start({"--background"});
  // Its setup has run once the start line is written.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(world.update_log()) || !running->running(); }, 90s))
      << world.stderr_text();
  ASSERT_TRUE(running->running()) << world.stderr_text();

  KeptEnvironment kept;
  // The caller's own session: a bus where no instance of the program runs.
  ::setenv("XDG_RUNTIME_DIR", (runtime_root / "0").c_str(), 1);
  std::ostringstream out, err;
  cli::CliContext context = cli::default_cli_context();
  context.out = &out;
  context.err = &err;
  context.effective_uid = 0;
  context.parent_is_app = [] { return false; };
  context.switch_user = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  context.join_session = [&] { cli::join_user_session(::getuid(), runtime_root.path()); };
  context.home_from_passwd = [] {};
  context.data_dir = [&]() -> std::optional<std::filesystem::path> { return world.data_dir(); };
  context.spawn_reload = [] { cli::spawn_reload(PONTRA_BINARY); };
  const cli::CliOutcome outcome =
      cli::parse_cli({"pontra", "--user", "alice", "--set-password", "nowe-haslo-1"}, context);
  ASSERT_TRUE(outcome.handled);
  ASSERT_EQ(outcome.exit_code, 0) << err.str();
  EXPECT_EQ(err.str(), "haslo dostepu nienadzorowanego ustawione\n");

  EXPECT_TRUE(eventually([&] { return log_has(world, "konfiguracja wczytana ponownie (wiersz poleceń)"); }, 30s))
      << read_file(world.app_log());
  EXPECT_FALSE(log_has(world, "osłabienie dostępu czeka na zatwierdzenie")) << "the administrator's change waits";
  running->signal(SIGTERM);
  EXPECT_EQ(running->wait_exit(20s), 0) << world.stderr_text();
}

}  // namespace
}  // namespace pontra::test
