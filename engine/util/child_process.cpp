#include "engine/util/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace pontra::util {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> child_environment(const ChildSpec& spec) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  auto drop = [&env](std::string_view name) {
    std::erase_if(env, [name](const std::string& entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    });
  };
  for (const auto& [name, value] : spec.env_set) {
    drop(name);
    env.push_back(name + "=" + value);
  }
  for (const auto& name : spec.env_unset) drop(name);
  return env;
}

// The first executable regular file named `program` on `path` (a colon-separated list, an empty entry meaning the
// current folder); errno-style failure otherwise: EACCES when only unusable files were found, else ENOENT.
Result<std::string> search_path(const std::string& program, std::string_view path) {
  int err = ENOENT;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find(':', at), path.size());
    std::string dir(path.substr(at, end - at));
    at = end + 1;
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    err = EACCES;
  }
  return fail(program + ": " + std::strerror(err), err);
}

std::string_view env_value(const std::vector<std::string>& env, std::string_view name, std::string_view fallback) {
  for (const std::string& e : env)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return std::string_view(e).substr(name.size() + 1);
  return fallback;
}

// Both ends close-on-exec; the child's end is dup'ed onto its standard stream, which clears the flag there.
bool make_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

// A posix_spawn attribute or file-action object with its init and destroy calls; `ok` stays false once a step fails.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { ok_ = Init(&obj_) == 0; }
  ~SpawnObject() {
    if (ok_) Destroy(&obj_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  T* get() { return &obj_; }
  bool ok() const { return ok_; }
  void fail_if(int rc) { ok_ = ok_ && rc == 0; }

 private:
  T obj_;
  bool ok_ = false;
};
using SpawnActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

}  // namespace

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<ChildProcess> ChildProcess::start(const ChildSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return fail("no program", EINVAL);
  const std::string& program = spec.argv[0];

  // Parent and child ends per stream: [0] read, [1] write.
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  auto close_all = [&pipes] {
    for (auto& p : pipes) {
      for (int& fd : p) {
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
    }
  };
  const ChildStdio modes[3] = {spec.in, spec.out, spec.err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == ChildStdio::pipe && !make_pipe(pipes[i])) {
      const int err = errno;
      close_all();
      return fail(program + ": " + std::strerror(err), err);
    }
  }

  SpawnActions actions;
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case ChildStdio::null:
        actions.fail_if(
            posix_spawn_file_actions_addopen(actions.get(), i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0));
        break;
      case ChildStdio::pipe:
        actions.fail_if(posix_spawn_file_actions_adddup2(actions.get(), pipes[i][i == 0 ? 0 : 1], i));
        break;
      case ChildStdio::inherit:
        break;
    }
  }
  if (spec.cwd) actions.fail_if(posix_spawn_file_actions_addchdir_np(actions.get(), spec.cwd->c_str()));

  // A group of its own, an empty signal mask, and SIGPIPE (ignored by this program) back to its default.
  SpawnAttr attr;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty;
  sigemptyset(&empty);
  attr.fail_if(
      posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  attr.fail_if(posix_spawnattr_setpgroup(attr.get(), 0));
  attr.fail_if(posix_spawnattr_setsigdefault(attr.get(), &defaults));
  attr.fail_if(posix_spawnattr_setsigmask(attr.get(), &empty));
  if (!actions.ok() || !attr.ok()) {
    close_all();
    return fail(program + ": " + std::strerror(ENOMEM), ENOMEM);
  }

  std::vector<std::string> env = child_environment(spec);
  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string resolved = program;
  if (spec.child_path && program.find('/') == std::string::npos) {
    auto found = search_path(program, env_value(env, "PATH", "/usr/local/bin:/usr/bin:/bin"));
    if (!found) {
      close_all();
      return fail(std::move(found).error());
    }
    resolved = std::move(*found);
  }

  pid_t pid = -1;
  const int rc = resolved != program
                     ? posix_spawn(&pid, resolved.c_str(), actions.get(), attr.get(), argv.data(), envp.data())
                     : posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  // The child's ends belong to the child now.
  for (int i = 0; i < 3; ++i) {
    int& child_end = pipes[i][i == 0 ? 0 : 1];
    if (child_end >= 0) ::close(child_end);
    child_end = -1;
  }
  if (rc != 0) {
    close_all();
    return fail(program + ": " + std::strerror(rc), rc);
  }
  ChildProcess child(pid);
  child.in_.reset(pipes[0][1]);
  child.out_.reset(pipes[1][0]);
  child.err_.reset(pipes[2][0]);
  return child;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_ && !keep_on_drop_) kill();
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      status_(std::exchange(o.status_, std::nullopt)),
      keep_on_drop_(o.keep_on_drop_),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !status_ && !keep_on_drop_) kill();
    pid_ = std::exchange(o.pid_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
    keep_on_drop_ = o.keep_on_drop_;
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

std::optional<int> ChildProcess::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // ECHILD: someone else reaped it; nothing more can be learnt, and the pid must not be signalled again.
  if (r == pid_) status_ = status;
  if (r < 0) status_ = -1;
  return status_;
}

std::optional<int> ChildProcess::peek_exit() {
  if (status_ || pid_ <= 0) return status_;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return try_wait();  // ECHILD: reaped elsewhere, which try_wait records
  if (info.si_pid != pid_) return std::nullopt;
  // The wait status waitpid would give.
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:
      return info.si_status & 0x7f;
  }
}

int ChildProcess::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(-1);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? status : -1;
  return *status_;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // The descriptor becomes readable when the child ends; without one, short sleeps.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  for (;;) {
    if (auto st = try_wait()) return st;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    // Rounded up: a wait cut to whole milliseconds would end up to one before the limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{pidfd.get(), POLLIN, 0};
    if (!pidfd.valid() || ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 5)));
    }
  }
}

void ChildProcess::signal_group(int sig) const noexcept {
  if (pid_ > 0 && !status_) ::kill(-pid_, sig);
}

int ChildProcess::kill() {
  signal_group(SIGKILL);
  return wait();
}

std::optional<PidFd> PidFd::open(pid_t pid, int* err) noexcept {
  if (pid <= 0) {
    if (err != nullptr) *err = ESRCH;
    return std::nullopt;
  }
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) {
    if (err != nullptr) *err = errno;
    return std::nullopt;
  }
  return PidFd(UniqueFd(static_cast<int>(fd)), pid);
}

int PidFd::send_signal(int sig) const noexcept {
  if (::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0) == 0) return 0;
  return errno;
}

bool PidFd::exited() const noexcept {
  pollfd p{fd_.get(), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

bool process_group_has_members(pid_t group) {
  if (group <= 0) return false;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  std::array<char, 512> buf{};
  while (!found) {
    const dirent* e = ::readdir(proc);
    if (e == nullptr) break;
    pid_t pid = 0;
    const std::string_view name(e->d_name);
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid == group) continue;
    const std::string path = "/proc/" + std::string(name) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, buf.data(), buf.size() - 1);
    ::close(fd);
    if (n <= 0) continue;
    // "pid (name) state ppid pgrp ...": the name may hold anything, so the fields follow its last ")".
    const std::string_view stat(buf.data(), static_cast<std::size_t>(n));
    const auto paren = stat.rfind(')');
    if (paren == std::string_view::npos) continue;
    std::string_view rest = stat.substr(paren + 1);
    std::array<std::string_view, 3> fields{};  // state, parent, group
    for (auto& field : fields) {
      const auto begin = rest.find_first_not_of(' ');
      if (begin == std::string_view::npos) break;
      rest.remove_prefix(begin);
      const auto len = std::min(rest.find(' '), rest.size());
      field = rest.substr(0, len);
      rest.remove_prefix(len);
    }
    if (fields[0] == "Z" || fields[0] == "X") continue;
    pid_t pgrp = 0;
    const auto [g_end, g_ec] = std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), pgrp);
    found = g_ec == std::errc() && g_end == fields[2].data() + fields[2].size() && pgrp == group;
  }
  ::closedir(proc);
  return found;
}

std::vector<std::uint8_t> read_fd_capped(UniqueFd pipe, std::size_t cap) {
  std::vector<std::uint8_t> out;
  if (!pipe.valid()) return out;
  std::array<std::uint8_t, 65536> chunk{};
  while (out.size() < cap) {
    const std::size_t want = std::min(chunk.size(), cap - out.size());
    const ssize_t n = ::read(pipe.get(), chunk.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.insert(out.end(), chunk.data(), chunk.data() + n);
  }
  return out;
}

std::string wait_status_text(int status) {
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "exit status: " + std::to_string(WEXITSTATUS(status));
}

void ignore_sigpipe() noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace pontra::util
