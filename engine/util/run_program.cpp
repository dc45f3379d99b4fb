#include "engine/util/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "engine/util/child_process.hpp"

namespace pontra::util {
namespace {

using Clock = std::chrono::steady_clock;

void set_nonblocking(int fd) noexcept {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Reads what the pipe holds now; false once it is at its end or failed.
bool drain(UniqueFd& fd, std::string& out, std::size_t cap) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(n), cap - std::min(cap, out.size()));
      out.append(buf, keep);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.reset();
    return false;
  }
}

}  // namespace

bool RunOutput::exited_zero() const noexcept { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::optional<RunOutput> run_program(const RunSpec& spec) {
  ChildSpec child_spec;
  child_spec.argv = spec.argv;
  child_spec.env_set = spec.env_set;
  child_spec.in = spec.input ? ChildStdio::pipe : ChildStdio::null;
  child_spec.out = ChildStdio::pipe;
  child_spec.err = ChildStdio::null;
  const Clock::time_point end = Clock::now() + spec.deadline;
  if (spec.input) ignore_sigpipe();  // a program that stops reading must not end this process
  auto started = ChildProcess::start(child_spec);
  if (!started) return std::nullopt;
  ChildProcess child = std::move(*started);
  UniqueFd in = std::move(child.stdin_pipe());
  UniqueFd out = std::move(child.stdout_pipe());
  if (in.valid()) set_nonblocking(in.get());
  set_nonblocking(out.get());
  std::string_view pending = spec.input ? std::string_view(*spec.input) : std::string_view();
  if (in.valid() && pending.empty()) in.reset();

  RunOutput result;
  for (;;) {
    if (out.valid() && !drain(out, result.out, spec.max_output)) out.reset();
    while (in.valid() && !pending.empty()) {
      ssize_t n = ::write(in.get(), pending.data(), pending.size());
      if (n > 0) {
        pending.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        in.reset();  // the program stopped reading: it gets end of input
      }
    }
    if (in.valid() && pending.empty()) in.reset();

    std::optional<int> status = child.try_wait();
    if (status) {
      if (out.valid()) drain(out, result.out, spec.max_output);
      result.status = *status;
      return result;
    }
    Clock::time_point now = Clock::now();
    if (now >= end) break;
    // Sleep until the next check, waking early for output or room for input.
    pollfd fds[2];
    nfds_t count = 0;
    if (out.valid()) fds[count++] = {out.get(), POLLIN, 0};
    if (in.valid()) fds[count++] = {in.get(), POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now) + std::chrono::milliseconds(1);
    int wait_ms = static_cast<int>(std::min(spec.poll, left).count());
    if (count == 0) {
      (void)::poll(nullptr, 0, wait_ms);
    } else if (::poll(fds, count, wait_ms) < 0 && errno != EINTR) {
      break;
    }
  }
  child.kill();
  return std::nullopt;
}

}  // namespace pontra::util
