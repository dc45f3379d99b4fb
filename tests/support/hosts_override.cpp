#include "support/hosts_override.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace pontra::test {
namespace {

constexpr int kUnavailable = 77;

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_file(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write_all(fd, text);
  ::close(fd);
  return ok;
}

// A mount namespace of our own: directly as root, else inside a new user namespace that maps us to its root.
std::string enter_namespace() {
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    return {};
  }
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
    return "cannot map the user namespace";
  return {};
}

bool no_shared_mounts() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return false;
  std::string line;
  while (std::getline(in, line))
    if (line.find(" shared:") != std::string::npos) return false;
  return true;
}

// Whether "localhost" resolves to ::1 first with the flags Asio's resolver passes by default.
bool localhost_is_v6_first() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  if (::getaddrinfo("localhost", "80", &hints, &found) != 0) return false;
  bool first_v6 = found != nullptr && found->ai_family == AF_INET6 &&
                  std::memcmp(&reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr, &in6addr_loopback,
                              sizeof(in6_addr)) == 0;
  bool has_v4 = false;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) has_v4 = has_v4 || a->ai_family == AF_INET;
  ::freeaddrinfo(found);
  return first_v6 && has_v4;
}

[[noreturn]] void quit_child(int out, int code, std::string_view text) {
  write_all(out, text);
  ::_exit(code);
}

// Runs in the child; the exit code says how it went, the pipe carries the text.
[[noreturn]] void child(int out, std::string_view hosts, const std::function<std::string()>& body) {
  auto quit = [out](int code, std::string_view text) { quit_child(out, code, text); };
  if (auto entered = enter_namespace(); !entered.empty()) quit(kUnavailable, entered);
  // Keeps the bind below from reaching the machine's own namespace. In a chroot "/" is no mount point and cannot be
  // changed; that is safe only while no mount shares its events with another namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 && !no_shared_mounts())
    quit(kUnavailable, std::string("private mounts: ") + std::strerror(errno));

  std::string file = (std::filesystem::temp_directory_path() / "pontra-hosts-XXXXXX").string();
  const int fd = ::mkstemp(file.data());
  if (fd < 0) quit(kUnavailable, "mkstemp failed");
  const bool written = write_all(fd, hosts);
  ::close(fd);
  const bool bound = written && ::mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  const int bind_errno = errno;
  ::unlink(file.c_str());  // the bind keeps the file itself alive
  if (!bound) quit(kUnavailable, std::string("bind over /etc/hosts: ") + std::strerror(bind_errno));
  if (!localhost_is_v6_first()) quit(kUnavailable, "localhost does not resolve to ::1 first here");

  const std::string failure = body();
  quit_child(out, failure.empty() ? 0 : 1, failure);
}

}  // namespace

HostsRun run_with_hosts(std::string_view hosts, const std::function<std::string()>& body) {
  std::error_code ec;
  const auto threads =
      std::distance(std::filesystem::directory_iterator("/proc/self/task", ec), std::filesystem::directory_iterator());
  if (ec || threads != 1) return {true, "run_with_hosts needs a process with a single thread"};
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {true, "pipe failed"};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return {true, "fork failed"};
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    child(pipe_fds[1], hosts, body);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return {true, "the child did not exit normally (" + text + ")"};
  const int code = WEXITSTATUS(status);
  if (code == kUnavailable) return {false, text};
  if (code == 0) return {true, {}};
  return {true, text.empty() ? "the child failed with code " + std::to_string(code) : text};
}

}  // namespace pontra::test
