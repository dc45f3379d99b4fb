#include "support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

extern char** environ;

namespace pontra::test {
namespace {

using Clock = std::chrono::steady_clock;

// Xvfb names the output of its one screen so.
constexpr const char* kScreenOutput = "screen";

// File descriptors opened without close-on-exec are inherited.
Result<pid_t> spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(argv[0] + ": " + std::strerror(rc), rc);
  return pid;
}

// Waits for the child until the deadline; its wait status, or nothing when it is still running.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      if (pidfd >= 0) ::close(pidfd);
      return r == pid ? status : -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      if (pidfd >= 0) ::close(pidfd);
      return std::nullopt;
    }
    // The descriptor becomes readable when the child exits.
    pollfd p{pidfd, POLLIN, 0};
    if (pidfd < 0 || ::poll(&p, 1, static_cast<int>(left)) < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool accepts_connections(unsigned display_number) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "/tmp/.X11-unix/X%u", display_number);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<void> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  auto pid = spawn(argv);
  if (!pid) return fail(pid.error());
  const auto status = wait_until(*pid, Clock::now() + limit);
  if (!status) {
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    return fail(argv[0] + ": no exit within the time limit");
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    return fail(argv[0] + ": failed, status " + std::to_string(*status));
  return {};
}

Result<std::unique_ptr<Xvfb>> Xvfb::start(unsigned width, unsigned height, std::chrono::milliseconds limit) {
  return start(width, height, XvfbOptions{}, limit);
}

Result<std::unique_ptr<Xvfb>> Xvfb::start(unsigned width, unsigned height, const XvfbOptions& options,
                                          std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Xvfb picks a free display number itself and writes it to this pipe once it listens.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe", errno);
  const int child_fd = ::fcntl(fds[1], F_DUPFD, 3);  // a copy without close-on-exec for Xvfb
  ::close(fds[1]);
  if (child_fd < 0) {
    ::close(fds[0]);
    return fail("fcntl", errno);
  }
  std::vector<std::string> argv = {
      "Xvfb",       "-displayfd", std::to_string(child_fd),
      "-screen",    "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
      "-noreset",   "-nolisten",  "tcp",
      "+extension", "RANDR"};
  if (!options.mit_shm) {
    argv.push_back("-extension");
    argv.push_back("MIT-SHM");
  }
  auto pid = spawn(argv);
  ::close(child_fd);
  if (!pid) {
    ::close(fds[0]);
    return fail(pid.error());
  }

  std::string number;
  bool complete = false;
  while (!complete) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fds[0], POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[16];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n')
        complete = true;
      else
        number.push_back(buf[i]);
    }
  }
  ::close(fds[0]);
  std::unique_ptr<Xvfb> server(new Xvfb(*pid, ":" + number, width, height));
  if (!complete || number.empty()) return fail("Xvfb did not report a display");

  while (!accepts_connections(static_cast<unsigned>(std::stoul(number)))) {
    if (Clock::now() >= deadline) return fail("Xvfb does not accept connections on " + server->display());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return server;
}

Xvfb::~Xvfb() {
  ::kill(pid_, SIGTERM);
  if (!wait_until(pid_, Clock::now() + std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

Result<void> Xvfb::set_screen_size(unsigned width, unsigned height) {
  const std::string mode = std::to_string(width) + "x" + std::to_string(height);
  if (width != width_ || height != height_) {
    // A mode line of that size (its timings only have to be consistent); both calls fail harmlessly when the mode
    // is there already.
    const auto w = [&](unsigned extra) { return std::to_string(width + extra); };
    const auto h = [&](unsigned extra) { return std::to_string(height + extra); };
    (void)run_program({"xrandr", "-display", display_, "--newmode", mode, "60", std::to_string(width), w(16), w(32),
                       w(48), std::to_string(height), h(2), h(4), h(6)});
    (void)run_program({"xrandr", "-display", display_, "--addmode", kScreenOutput, mode});
  }
  return run_program({"xrandr", "-display", display_, "--output", kScreenOutput, "--mode", mode, "--fb", mode});
}

Result<void> Xvfb::set_monitors(const std::vector<XMonitor>& monitors) {
  for (const auto& name : monitor_names_) {
    if (auto r = run_program({"xrandr", "-display", display_, "--delmonitor", name}); !r) return r;
  }
  monitor_names_.clear();
  // A 0 × 0 monitor with an output would be given the output's size, and so would one with only one of its
  // sides 0; without any monitor of real size the output is switched off, so the server reports none of its own.
  const XMonitor* owner = nullptr;
  for (const XMonitor& m : monitors) {
    if (owner == nullptr && m.width != 0 && m.height != 0) owner = &m;
  }
  if (owner == nullptr && !output_off_) {
    const std::string fb = std::to_string(width_) + "x" + std::to_string(height_);
    if (auto r = run_program({"xrandr", "-display", display_, "--output", kScreenOutput, "--off", "--fb", fb}); !r) {
      return r;
    }
    output_off_ = true;
  } else if (owner != nullptr && output_off_) {
    if (auto r = run_program({"xrandr", "-display", display_, "--output", kScreenOutput, "--auto"}); !r) return r;
    output_off_ = false;
  }
  for (const XMonitor& m : monitors) {
    const bool takes_output = &m == owner;
    // width/mm x height/mm + x + y; xrandr reads a negative offset written as "+-200".
    const std::string geometry = std::to_string(m.width) + "/" + std::to_string(m.width) + "x" +
                                 std::to_string(m.height) + "/" + std::to_string(m.height) + "+" + std::to_string(m.x) +
                                 "+" + std::to_string(m.y);
    auto r = run_program({"xrandr", "-display", display_, "--setmonitor", (m.primary ? "*" : "") + m.name, geometry,
                          takes_output ? kScreenOutput : "none"});
    if (!r) return r;
    monitor_names_.push_back(m.name);
  }
  return {};
}

}  // namespace pontra::test
