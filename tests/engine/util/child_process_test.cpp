#include "engine/util/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace pontra::util {
namespace {

using namespace std::chrono_literals;

std::string read_all(UniqueFd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

ChildProcess start_sh(const std::string& script, ChildSpec spec = {}) {
  spec.argv = {"sh", "-c", script};
  spec.out = ChildStdio::pipe;
  auto child = ChildProcess::start(spec);
  EXPECT_TRUE(child) << child.error().message;
  return std::move(*child);
}

// Whether `pid` has ended within `limit`: gone, or a zombie of an init that has not reaped it yet. A killed
// process ends a moment after the signal; there is nothing to wait on for someone else's child.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, name, state;
    if (!(stat >> pid_text >> name >> state) || state == "Z") return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(ChildProcess, StartsInItsOwnGroupWithDefaultSigpipeAndNoInput) {
  ignore_sigpipe();
  // The group, the ignored-signal mask (SIGPIPE is bit 13) and what reading standard input gives.
  auto child = start_sh("echo $$ $(cut -d' ' -f5 /proc/$$/stat); grep SigIgn /proc/$$/status; cat; echo end");
  const std::string out = read_all(child.stdout_pipe());
  EXPECT_EQ(wait_status_text(child.wait()), "exit status: 0");
  std::istringstream lines(out);
  std::string self, group, label, ignored, end;
  lines >> self >> group >> label >> ignored >> end;
  EXPECT_EQ(self, std::to_string(child.pid()));
  EXPECT_EQ(group, self);
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << out;
  EXPECT_EQ(end, "end");
}

TEST(ChildProcess, EnvironmentAndFolderAreTheSpecsAndFailuresNameTheProgram) {
  test::TempDir dir;
  ::setenv("PONTRA_CHILD_KEEP", "kept", 1);
  ::setenv("PONTRA_CHILD_DROP", "dropped", 1);
  ChildSpec spec;
  spec.env_set = {{"PONTRA_CHILD_NEW", "new"}, {"PONTRA_CHILD_KEEP", "replaced"}};
  spec.env_unset = {"PONTRA_CHILD_DROP"};
  spec.cwd = dir.path();
  auto child = start_sh("echo \"$PONTRA_CHILD_NEW|$PONTRA_CHILD_KEEP|${PONTRA_CHILD_DROP-unset}|$(pwd -P)\"", spec);
  EXPECT_EQ(read_all(child.stdout_pipe()),
            "new|replaced|unset|" + std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(child.wait(), 0);

  ChildSpec nothing;
  nothing.argv = {"pontra-no-such-program"};
  auto missing = ChildProcess::start(nothing);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "pontra-no-such-program: No such file or directory");
  EXPECT_EQ(missing.error().sys_errno, ENOENT);
}

TEST(ChildProcess, WaitsWithALimitAndKillsTheWholeGroup) {
  auto child = start_sh("sleep 30 & echo $!; wait");
  std::string line;
  for (char c; ::read(child.stdout_pipe().get(), &c, 1) == 1 && c != '\n';) line.push_back(c);
  const pid_t grandchild = std::stoi(line);
  // Never back before the limit, not even by a fraction of a millisecond.
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(child.wait_for(5ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms) << i;
  }
  EXPECT_EQ(child.wait_for(50ms), std::nullopt);
  EXPECT_EQ(child.try_wait(), std::nullopt);
  EXPECT_EQ(wait_status_text(child.kill()), "signal: 9");
  EXPECT_TRUE(ends_within(grandchild, 5s));
  EXPECT_EQ(child.try_wait(), child.wait());  // reaped once, the status kept
}

TEST(ChildProcess, DroppingARunningChildKillsAndReapsIt) {
  pid_t pid = 0;
  {
    auto child = start_sh("exec sleep 30");
    pid = child.pid();
    ChildProcess moved = std::move(child);
  }
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(PidFd, SignalsTheProcessItWasOpenedOnAndSeesItEnd) {
  auto child = start_sh("exec sleep 30");
  auto pidfd = PidFd::open(child.pid());
  ASSERT_TRUE(pidfd);
  EXPECT_EQ(pidfd->pid(), child.pid());
  EXPECT_FALSE(pidfd->exited());
  EXPECT_EQ(pidfd->send_signal(SIGTERM), 0);
  // Ended but not reaped: a zombie counts as ended, and may still be signalled.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!pidfd->exited() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(pidfd->exited());
  EXPECT_EQ(pidfd->send_signal(0), 0);
  EXPECT_EQ(wait_status_text(child.wait()), "signal: 15");
  // Once reaped, the pid may be given to another process; the pidfd no longer reaches anything.
  EXPECT_EQ(pidfd->send_signal(SIGKILL), ESRCH);

  int err = 0;
  EXPECT_FALSE(PidFd::open(child.pid(), &err));
  EXPECT_EQ(err, ESRCH);
  EXPECT_FALSE(PidFd::open(0, &err));
}

}  // namespace
}  // namespace pontra::util
