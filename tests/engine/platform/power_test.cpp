// Power actions against stub programs first (and alone) on PATH: the real ones would power off or lock this machine.
// Each stub records its name and arguments and its pid, then does what the test told it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/platform/linux_platform.hpp"
#include "engine/protocol/viewer_msg.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::platform {
namespace {

using namespace std::chrono_literals;
using session::PowerAction;
namespace fs = std::filesystem;

class PowerActions : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", dir_.path().c_str(), 1);
    (void)test::LogCapture::get().take();
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  // A stub `name` that records its call, then runs `then` (a shell line).
  void stub(const std::string& name, const std::string& then) {
    const auto file = dir_ / name;
    std::ofstream out(file);
    out << "#!/bin/sh\n"
        << "echo \"" << name << " $*\" >> '" << (dir_ / "calls").string() << "'\n"
        << "echo $$ > '" << (dir_ / (name + ".pid")).string() << "'\n"
        << then << "\n";
    out.close();
    fs::permissions(file, fs::perms::owner_all);
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    fs::remove(dir_ / "calls");
    return out;
  }
  pid_t pid_of(const std::string& name) const {
    std::ifstream in(dir_ / (name + ".pid"));
    pid_t pid = -1;
    in >> pid;
    return pid;
  }
  static std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& r : test::LogCapture::get().take()) {
      if (r.level == log::Level::warn) out.push_back(r.message);
    }
    return out;
  }
  LinuxPlatform platform(std::chrono::milliseconds limit = 20s) {
    LinuxPlatformOptions o;
    o.power_command_limit = limit;
    o.power_poll = 5ms;
    return LinuxPlatform(std::move(o));
  }

  test::TempDir dir_;
  std::string saved_path_;
};

TEST_F(PowerActions, EachActionRunsExactlyItsCommand) {
  for (const auto* name : {"systemctl", "loginctl", "xdg-screensaver"}) stub(name, "exit 0");
  const std::vector<std::pair<PowerAction, std::string>> cases = {
      {PowerAction::restart, "systemctl --no-ask-password reboot"},
      {PowerAction::shutdown, "systemctl --no-ask-password poweroff"},
      {PowerAction::sleep, "systemctl --no-ask-password suspend"},
      {PowerAction::hibernate, "systemctl --no-ask-password hibernate"},
      {PowerAction::lock, "loginctl lock-session"},
  };
  auto p = platform();
  for (const auto& [action, call] : cases) {
    SCOPED_TRACE(call);
    EXPECT_TRUE(p.run_power_action(action));
    EXPECT_EQ(calls(), std::vector<std::string>{call});
  }
  EXPECT_EQ(warnings(), std::vector<std::string>{});
}

TEST_F(PowerActions, LockFallsBackToTheScreenSaver) {
  stub("loginctl", "exit 1");
  stub("xdg-screensaver", "exit 0");
  auto p = platform();
  EXPECT_TRUE(p.run_power_action(PowerAction::lock));
  EXPECT_EQ(calls(), (std::vector<std::string>{"loginctl lock-session", "xdg-screensaver lock"}));
  EXPECT_EQ(warnings(), std::vector<std::string>{"zasilanie: loginctl zakonczone: exit status: 1"});
}

TEST_F(PowerActions, LockWithNeitherProgramFails) {
  auto p = platform();
  const auto r = p.run_power_action(PowerAction::lock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed");
  EXPECT_EQ(warnings(), (std::vector<std::string>{"zasilanie: loginctl - No such file or directory",
                                                  "zasilanie: xdg-screensaver - No such file or directory"}));
}

TEST_F(PowerActions, AHangingCommandIsKilledReapedAndTheNextOneRuns) {
  stub("loginctl", "exec /bin/sleep 60");
  stub("xdg-screensaver", "exit 0");
  auto p = platform(300ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(p.run_power_action(PowerAction::lock));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(calls(), (std::vector<std::string>{"loginctl lock-session", "xdg-screensaver lock"}));
  EXPECT_EQ(warnings(), std::vector<std::string>{"zasilanie: loginctl bez odpowiedzi"});
  const pid_t pid = pid_of("loginctl");
  ASSERT_GT(pid, 0);
  // Reaped: not even a zombie answers under its pid.
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(PowerActions, AFailedCommandLogsItsExitStatusOrSignal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"exit 3", "zasilanie: systemctl zakonczone: exit status: 3"},
      {"kill -9 $$", "zasilanie: systemctl zakonczone: signal: 9"},
  };
  auto p = platform();
  for (const auto& [then, warning] : cases) {
    SCOPED_TRACE(then);
    stub("systemctl", then);
    const auto r = p.run_power_action(PowerAction::restart);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed");
    EXPECT_EQ(warnings(), std::vector<std::string>{warning});
  }
}

TEST_F(PowerActions, SafeModeIsUnsupportedAndRunsNothing) {
  for (const auto* name : {"systemctl", "loginctl", "xdg-screensaver"}) stub(name, "exit 0");
  auto p = platform();
  const auto r = p.run_power_action(PowerAction::safe_mode);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unsupported");
  EXPECT_EQ(calls(), std::vector<std::string>{});
  EXPECT_TRUE(test::LogCapture::get().take().empty());
}

}  // namespace
}  // namespace pontra::platform
