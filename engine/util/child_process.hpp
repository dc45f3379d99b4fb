#pragma once

// The one way the program starts other programs: an argument vector (never a shell line), its own process group
// so the whole tree can be stopped at once, standard input from /dev/null unless the caller wants a pipe, SIGPIPE
// and the signal mask back to their defaults in the child, and a handle that reaps the child in every case.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/util/result.hpp"

namespace pontra::util {

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

enum class ChildStdio { null, inherit, pipe };

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it holds no "/"
  // Set in (or replaced in) the inherited environment, then removed from it.
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_unset;
  std::optional<std::filesystem::path> cwd;
  ChildStdio in = ChildStdio::null;
  ChildStdio out = ChildStdio::inherit;
  ChildStdio err = ChildStdio::inherit;
  // Look a bare program name up on the PATH of the child's environment (after `env_set`) instead of the caller's.
  bool child_path = false;
};

class ChildProcess {
 public:
  // Fails with "<program>: <system error text>" (and the errno) when the program cannot be started.
  static Result<ChildProcess> start(const ChildSpec& spec);

  // A child that was never reaped is killed with its whole group and reaped, so nothing is left behind.
  ~ChildProcess();
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  // The parent's ends of the pipes asked for; invalid for the other streams. Callers may take them.
  UniqueFd& stdin_pipe() noexcept { return in_; }
  UniqueFd& stdout_pipe() noexcept { return out_; }
  UniqueFd& stderr_pipe() noexcept { return err_; }

  // The wait status once the child has ended (reaping it), nothing while it runs.
  std::optional<int> try_wait();
  // As try_wait(), but leaves an ended child unreaped: until wait() or kill() reaps it, its pid, and so the id of
  // the process group it leads, cannot be given to another process, and signal_group() still reaches its group.
  std::optional<int> peek_exit();
  // Blocks until the child has ended; its wait status.
  int wait();
  // Waits up to `limit`; the wait status, or nothing when the child still runs.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // Sends `sig` to the child's process group; does nothing once the child has been reaped.
  void signal_group(int sig) const noexcept;
  // SIGKILL to the group, then reaps the child; its wait status.
  int kill();
  // From now on dropping the handle leaves the child running (and unreaped) instead of killing it.
  void keep_running_on_drop() noexcept { keep_on_drop_ = true; }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  pid_t pid_ = -1;
  std::optional<int> status_;
  bool keep_on_drop_ = false;
  UniqueFd in_, out_, err_;
};

// A handle on one running process, by pidfd: signals through it always reach the process it was opened on, never
// a later process that was given the same pid. Works for any process the caller may signal, not only children.
class PidFd {
 public:
  // Nothing when the process does not exist (or the system has no pidfds); `*err` (when given) gets the errno.
  static std::optional<PidFd> open(pid_t pid, int* err = nullptr) noexcept;

  pid_t pid() const noexcept { return pid_; }
  // 0 when sent, else the errno (ESRCH once the process has been reaped).
  int send_signal(int sig) const noexcept;
  // Whether the process has ended (a zombie counts as ended); never blocks.
  bool exited() const noexcept;

 private:
  PidFd(UniqueFd fd, pid_t pid) : fd_(std::move(fd)), pid_(pid) {}
  UniqueFd fd_;
  pid_t pid_ = -1;
};

// Whether a process other than `group`'s leader that has not ended (zombies do not count) is in process group
// `group`, from /proc.
bool process_group_has_members(pid_t group);

// A child's pipe read to its end, at most `cap` bytes; the rest is left unread. A read error keeps what was read.
// The pipe is closed in every case, so a child still writing sees it closed.
inline constexpr std::size_t kPipeReadCap = 8 * 1024 * 1024;
std::vector<std::uint8_t> read_fd_capped(UniqueFd pipe, std::size_t cap = kPipeReadCap);

// "exit status: N" or "signal: N" for a wait status.
std::string wait_status_text(int status);

// Makes writes to a closed pipe or socket fail with EPIPE instead of ending the process. Called once at start;
// children get the default disposition back.
void ignore_sigpipe() noexcept;

}  // namespace pontra::util
