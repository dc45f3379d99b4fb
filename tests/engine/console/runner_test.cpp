#include "engine/console/runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/env_setting.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace pontra::console {
namespace {

using namespace std::chrono_literals;
using platform::ConsoleRequest;
using platform::ConsoleResult;

// What the shell must be given, byte for byte.
constexpr std::string_view kGoldenWrapper =
    R"W(__krv_c="$KRV_CONSOLE_CMD"; __krv_t="$KRV_CONSOLE_TAG"; unset KRV_CONSOLE_CMD KRV_CONSOLE_TAG
eval "$__krv_c"
__krv_rc=$?
printf '%s %s "%s"\n' "$__krv_t" "$__krv_rc" "$(pwd -P 2>/dev/null)"
exit $__krv_rc
)W";

struct Run {
  ConsoleResult result;
  std::vector<std::string> chunks;
  std::string text() const {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }
};

Run run(const std::string& shell, const std::string& cmd, std::optional<std::string> cwd = std::nullopt,
        const RunLimits& limits = {}, std::shared_ptr<std::atomic<bool>> cancel = nullptr, pid_t* group = nullptr) {
  Run r;
  ConsoleRequest req{shell, cmd, std::move(cwd)};
  auto res = console_run(
      req, [&](std::string_view t) { r.chunks.emplace_back(t); },
      cancel ? cancel : std::make_shared<std::atomic<bool>>(), limits, group);
  EXPECT_TRUE(res) << (res ? "" : res.error().message);
  if (res) r.result = *res;
  return r;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

pid_t read_pid(const std::filesystem::path& file) {
  pid_t pid = 0;
  test::eventually([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid);
  });
  return pid;
}

// The shells start as login shells, which would run the profile of whoever runs the tests: its output would mix
// with the commands', and a test that kills a shell's group could cut it short and leave its side effects behind
// (a tool's lock file that holds up every later shell, say). So the shells get a home of their own, with no profile.
class OwnHome : public ::testing::Environment {
 public:
  void SetUp() override {
    home_.emplace();
    env_.emplace("HOME", home_->path().string());
  }
  void TearDown() override {
    env_.reset();
    home_.reset();
  }

 private:
  std::optional<test::TempDir> home_;
  std::optional<test::EnvSetting> env_;
};
[[maybe_unused]] const auto* const kOwnHome = ::testing::AddGlobalTestEnvironment(new OwnHome);

// Restores $SHELL when a test changed it.
struct ShellEnv {
  std::optional<std::string> saved;
  ShellEnv() {
    if (const char* v = std::getenv("SHELL")) saved = v;
  }
  ~ShellEnv() {
    if (saved) {
      ::setenv("SHELL", saved->c_str(), 1);
    } else {
      ::unsetenv("SHELL");
    }
  }
};

TEST(ConsoleRunner, WrapperIsTheFixedScript) {
  EXPECT_EQ(kWrapper.size(), 206u);
  EXPECT_EQ(kWrapper, kGoldenWrapper);
}

TEST(ConsoleRunner, ShellsInTableOrderWithShellEnvFirst) {
  ShellEnv keep;
  std::vector<std::string> present;
  for (const char* id : {"bash", "zsh", "sh"}) {
    for (const char* dir : {"/bin/", "/usr/bin/"}) {
      if (std::string(id) == "sh" && std::string(dir) == "/usr/bin/") continue;
      if (std::filesystem::exists(std::string(dir) + id)) {
        present.push_back(id);
        break;
      }
    }
  }
  ASSERT_FALSE(present.empty());
  const auto ids = [] {
    std::vector<std::string> out;
    for (const auto& s : console_shells()) out.push_back(s.id);
    return out;
  };
  ::setenv("SHELL", "/usr/local/bin/fish", 1);
  EXPECT_EQ(ids(), present);
  ::setenv("SHELL", "/some/where/sh", 1);
  EXPECT_EQ(ids().front(), "sh");
  ::setenv("SHELL", "sh", 1);
  EXPECT_EQ(ids().front(), "sh");
  EXPECT_EQ(console_shells().front().path, "/bin/sh");  // $SHELL's own path is never used
}

TEST(ConsoleRunner, CommandCheck) {
  const struct {
    std::string cmd;
    bool ok;
  } cases[] = {
      {std::string(4096, 'a'), true},
      {std::string(4097, 'a'), false},
      {"   ", false},
      {"", false},
      {"\t\n\xE2\x80\x83", false},  // tab, line feed and an em space
      {std::string("echo a\0b", 8), false},
      {" x ", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(console_check_command(c.cmd).has_value(), !c.ok) << c.cmd.size();
    if (!c.ok) {
      auto r = console_run(
          ConsoleRequest{"", c.cmd, std::nullopt}, [](std::string_view) {}, nullptr);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "bad_command");
    }
  }
  auto r = console_run(
      ConsoleRequest{"nosuch", "true", std::nullopt}, [](std::string_view) {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "bad_shell");
}

TEST(ConsoleRunner, WindowRefused) {
  EXPECT_EQ(console_window_error(""), "unsupported");
  EXPECT_EQ(console_window_error("sh"), "unsupported");
  EXPECT_EQ(console_window_error("fish"), "bad_shell");
}

class ShellRuns : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    bool found = false;
    for (const auto& s : console_shells()) found = found || s.id == GetParam();
    if (!found) GTEST_SKIP() << GetParam() << " is not installed";
  }
};

TEST_P(ShellRuns, DirectoryCarriesOverAndEndLineIsRemoved) {
  auto cd = run(GetParam(), "cd /tmp");
  EXPECT_EQ(cd.result.cwd, "/tmp");
  EXPECT_EQ(cd.result.exit_code, 0);
  EXPECT_EQ(cd.text().find("KRV-END"), std::string::npos);
  auto pwd = run(GetParam(), "pwd", cd.result.cwd);
  EXPECT_EQ(pwd.text(), "/tmp\n");

  auto partial = run(GetParam(), "printf abc");
  EXPECT_EQ(partial.text(), "abc");
  EXPECT_EQ(partial.result.exit_code, 0);
  EXPECT_TRUE(partial.result.cwd);

  auto exited = run(GetParam(), "exit 3");
  EXPECT_EQ(exited.result.exit_code, 3);
  EXPECT_FALSE(exited.result.cwd);

  auto failed = run(GetParam(), "false");
  EXPECT_EQ(failed.result.exit_code, 1);
  EXPECT_TRUE(failed.result.cwd);

  // A marker typed by the user, with and without its random part, is plain output.
  auto typed = run(GetParam(), R"(printf '\t#KRV-END-0123 7 "/"\n\t#KRV-EN x\n')");
  EXPECT_EQ(typed.text(), "\t#KRV-END-0123 7 \"/\"\n\t#KRV-EN x\n");
  EXPECT_EQ(typed.result.exit_code, 0);

  auto missing = run(GetParam(), "pwd", std::string("/no/such/dir"));
  EXPECT_EQ(missing.text(),
            (::geteuid() == 0 ? std::string("/") : std::filesystem::canonical(std::getenv("HOME")).string()) + "\n");
}

TEST_P(ShellRuns, OutputIsUtf8AndBothStreamsArrive) {
  auto bad = run(GetParam(), R"(printf 'a\377\376b')");
  EXPECT_EQ(bad.text(),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  // A euro sign written in two halves reaches the sink whole.
  auto split = run(GetParam(), R"(printf '\342\202'; sleep 0.2; printf '\254'; echo err >&2)");
  EXPECT_EQ(split.text().find("\xE2\x82\xAC"), 0u);
  EXPECT_NE(split.text().find("err\n"), std::string::npos);
  for (const auto& c : split.chunks) EXPECT_EQ(c.find("\xEF\xBF\xBD"), std::string::npos);
  auto cut = run(GetParam(), R"(printf 'x\342\202')");
  EXPECT_EQ(cut.text(), "x\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_P(ShellRuns, OutputCapKillsTheGroup) {
  test::TempDir tmp;
  const auto pidfile = tmp / "bg";
  auto big = run(GetParam(), "sleep 300 & echo $! > " + pidfile.string() + "; head -c 2097152 /dev/zero | tr '\\0' a");
  EXPECT_EQ(big.text().size(), 1048576u);
  EXPECT_TRUE(big.result.truncated);
  const pid_t bg = read_pid(pidfile);
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(test::eventually([&] { return gone(bg); }, 5s));
}

TEST_P(ShellRuns, CancelAndTimeoutStopTheRun) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point set_at;
  std::thread setter([&] {
    std::this_thread::sleep_for(300ms);
    set_at = std::chrono::steady_clock::now();
    cancel->store(true);
  });
  auto cancelled = run(GetParam(), "sleep 30", std::nullopt, {}, cancel);
  const auto took = std::chrono::steady_clock::now() - set_at;
  setter.join();
  EXPECT_TRUE(cancelled.result.cancelled);
  EXPECT_FALSE(cancelled.result.exit_code);
  EXPECT_LT(took, 400ms);  // about 100 ms; the margin is for a loaded machine

  RunLimits limits;
  limits.timeout = 200ms;
  limits.hard_stop = 5s;
  auto timed = run(GetParam(), "sleep 30", std::nullopt, limits);
  EXPECT_TRUE(timed.result.timeout);
  EXPECT_FALSE(timed.result.cancelled);
  EXPECT_FALSE(timed.result.exit_code);
}

TEST_P(ShellRuns, BackgroundJobOutlivesTheRunUntilTheConsoleIsReleased) {
  test::TempDir tmp;
  const auto pidfile = tmp / "bg";
  pid_t group = 0;
  const auto start = std::chrono::steady_clock::now();
  auto r = run(GetParam(), "sleep 300 & echo $! > " + pidfile.string() + "; echo started", std::nullopt, {}, nullptr,
               &group);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // not held by the job that keeps the pipes
  EXPECT_EQ(r.result.exit_code, 0);
  EXPECT_EQ(r.text(), "started\n");
  const pid_t bg = read_pid(pidfile);
  ASSERT_GT(bg, 0);
  ASSERT_GT(group, 0);
  EXPECT_EQ(::getpgid(bg), group);
  EXPECT_FALSE(gone(bg));

  ConsoleGroups groups;
  groups.add(7, group);
  groups.release(8);
  EXPECT_FALSE(gone(bg));
  groups.release(7);
  EXPECT_TRUE(test::eventually([&] { return gone(bg); }, 5s));
  EXPECT_TRUE(test::eventually([&] { return ::kill(-group, 0) != 0; }, 5s));

  // A run that ends after its console was released leaves nothing behind either.
  pid_t late = 0;
  auto again = run(GetParam(), "sleep 300 & echo $! > " + (tmp / "late").string(), std::nullopt, {}, nullptr, &late);
  const pid_t bg2 = read_pid(tmp / "late");
  groups.add(7, late);
  EXPECT_TRUE(test::eventually([&] { return gone(bg2); }, 5s));
}

TEST_P(ShellRuns, RootStartsAtTheRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the super-user";
  EXPECT_EQ(run(GetParam(), "pwd").text(), "/\n");
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellRuns, ::testing::Values("bash", "zsh", "sh"));

TEST(ConsoleRunner, EndLineScannerAcrossChunks) {
  const std::string marker = "\t#KRV-END-" + std::string(24, 'a');
  EndLineScanner scan(marker);
  std::string out;
  const std::string stream = "out\t#KRV" + marker.substr(0, 5) + "x" + marker + " 5 \"/tmp\"\nafter";
  for (char c : stream) out += scan.feed(std::string_view(&c, 1));
  out += scan.finish();
  EXPECT_EQ(out, "out\t#KRV" + marker.substr(0, 5) + "xafter");
  EXPECT_EQ(scan.status(), 5);
  EXPECT_EQ(scan.dir(), "/tmp");

  EndLineScanner bad_code(marker);
  EXPECT_EQ(bad_code.feed(marker + " x \"/\"\n"), "");
  EXPECT_TRUE(bad_code.found());
  EXPECT_FALSE(bad_code.status());
  EXPECT_EQ(bad_code.dir(), "/");

  EndLineScanner unfinished(marker);
  EXPECT_EQ(unfinished.feed(marker + " 0 /tmp"), "");
  EXPECT_EQ(unfinished.finish(), marker + " 0 /tmp");
}

}  // namespace
}  // namespace pontra::console
