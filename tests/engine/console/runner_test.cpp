#include "engine/console/runner.hpp"

#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/util/child_process.hpp"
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
        const RunLimits& limits = {}, std::shared_ptr<std::atomic<bool>> cancel = nullptr,
        std::optional<util::ChildProcess>* group = nullptr) {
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
  std::optional<util::ChildProcess> shell;
  const auto start = std::chrono::steady_clock::now();
  auto r = run(GetParam(), "sleep 300 & echo $! > " + pidfile.string() + "; echo started", std::nullopt, {}, nullptr,
               &shell);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // not held by the job that keeps the pipes
  EXPECT_EQ(r.result.exit_code, 0);
  EXPECT_EQ(r.text(), "started\n");
  const pid_t bg = read_pid(pidfile);
  ASSERT_GT(bg, 0);
  ASSERT_TRUE(shell);
  const pid_t group = shell->pid();
  EXPECT_EQ(::getpgid(bg), group);
  EXPECT_FALSE(gone(bg));

  ConsoleGroups groups;
  groups.add(7, std::move(*shell));
  groups.release(8);
  EXPECT_FALSE(gone(bg));
  groups.release(7);
  EXPECT_TRUE(test::eventually([&] { return gone(bg); }, 5s));
  EXPECT_TRUE(test::eventually([&] { return ::kill(-group, 0) != 0; }, 5s));

  // A run that ends after its console was released leaves nothing behind either.
  std::optional<util::ChildProcess> late;
  auto again = run(GetParam(), "sleep 300 & echo $! > " + (tmp / "late").string(), std::nullopt, {}, nullptr, &late);
  const pid_t bg2 = read_pid(tmp / "late");
  ASSERT_TRUE(late);
  groups.add(7, std::move(*late));
  EXPECT_TRUE(test::eventually([&] { return gone(bg2); }, 5s));
}

TEST_P(ShellRuns, RootStartsAtTheRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the super-user";
  EXPECT_EQ(run(GetParam(), "pwd").text(), "/\n");
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellRuns, ::testing::Values("bash", "zsh", "sh"));

// A process of another group given the id of a console's shell after it was reaped: made here with that pid by
// clone3's set_tid (root only), it must survive the console's release.
pid_t impostor_with_pid(pid_t want, int* err) {
  clone_args args{};
  pid_t tid = want;
  args.set_tid = reinterpret_cast<std::uintptr_t>(&tid);
  args.set_tid_size = 1;
  args.exit_signal = SIGCHLD;
  const long r = ::syscall(SYS_clone3, &args, sizeof args);
  if (r == 0) {
    ::syscall(SYS_setpgid, 0, 0);
    for (;;) ::pause();
  }
  *err = r < 0 ? errno : 0;
  return r < 0 ? -1 : static_cast<pid_t>(r);
}

// Whether `pid` has ended or has a SIGKILL pending: right after a kill(2) returns, its target is one or the other.
bool doomed(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool doom = !in;
  while (std::getline(in, line)) {
    if (line.starts_with("State:")) doom |= line.find_first_of("ZX", 6) != std::string::npos;
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
      doom |= (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGKILL - 1))) != 0;
    }
  }
  return doom;
}

// Adopts the orphans of the scope (a job whose shell has ended), so the test can reap them itself.
struct Subreaper {
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST(ConsoleGroupsReuse, ReleaseNeverKillsAGroupThatTookAReapedShellsId) {
  if (::geteuid() != 0) GTEST_SKIP() << "choosing a pid needs the super-user";
  test::TempDir tmp;
  const Subreaper adopt;
  for (const bool leftover : {false, true}) {
    SCOPED_TRACE(leftover ? "a job outlived the shell, then ended" : "nothing outlived the shell");
    std::optional<util::ChildProcess> shell;
    const std::string job = leftover ? "sleep 300 & echo $! > " + (tmp / "job").string() + "; " : "";
    auto r = run("sh", job + "echo $$", std::nullopt, {}, nullptr, &shell);
    const pid_t id = std::stoi(r.text());
    EXPECT_EQ(shell.has_value(), leftover);
    ConsoleGroups groups;
    if (shell) groups.add(1, std::move(*shell));
    if (leftover) {
      const pid_t bg = read_pid(tmp / "job");
      ASSERT_EQ(::kill(bg, SIGKILL), 0);
      ASSERT_EQ(::waitpid(bg, nullptr, 0), bg);
    }
    int err = 0;
    const pid_t other = impostor_with_pid(id, &err);
    if (other < 0) {
      // The id is still held for the console: nobody else can have it.
      EXPECT_EQ(err, EEXIST);
      EXPECT_TRUE(leftover);
      groups.release(1);
      // Released, the shell is reaped and its id free again.
      const pid_t later = impostor_with_pid(id, &err);
      EXPECT_EQ(later, id) << "the shell was not reaped: " << std::strerror(err);
      if (later > 0) {
        ::kill(later, SIGKILL);
        ::waitpid(later, nullptr, 0);
      }
      continue;
    }
    ASSERT_EQ(other, id);
    ASSERT_TRUE(test::eventually([&] { return ::getpgid(other) == other; }, 5s));
    groups.release(1);
    EXPECT_FALSE(doomed(other)) << "the other group was killed";
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
  }
}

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
