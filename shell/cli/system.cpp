#include "shell/cli/system.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "appconfig/hosts.hpp"
#include "engine/util/text.hpp"
#include "shell/config/store.hpp"

extern char** environ;

namespace pontra::cli {
namespace {

constexpr std::size_t kMaxLineBytes = 64 * 1024;
// A process tree deeper than this is not a real one; stop rather than loop on a racing /proc.
constexpr int kMaxAncestors = 256;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> read_link(const std::filesystem::path& link) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(link, ec);
  if (ec) return std::nullopt;
  return target.string();
}

// The parent's process ID from /proc/<pid>/stat; the command name in brackets may hold spaces and ")".
std::optional<pid_t> parent_of(pid_t pid, const std::filesystem::path& proc) {
  std::ifstream in(proc / std::to_string(pid) / "stat");
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string stat = buffer.str();
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = -1;
  if (!(rest >> state >> ppid) || ppid < 0) return std::nullopt;
  return static_cast<pid_t>(ppid);
}

}  // namespace

std::optional<std::string> read_line_from(int fd) {
  std::string line;
  bool got_any = false;
  char c = 0;
  while (line.size() < kMaxLineBytes) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got_any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!got_any) return std::nullopt;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

std::optional<std::string> read_stdin_line() { return read_line_from(STDIN_FILENO); }

bool is_app_executable_name(std::string_view exe_path) {
  const auto slash = exe_path.find_last_of("/\\");
  std::string name = util::ascii_lower(slash == std::string_view::npos ? exe_path : exe_path.substr(slash + 1));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name == "dunmar-remote" || name == "krv_service" || name == "pontra";
}

bool ancestor_is_app(pid_t pid, const std::filesystem::path& proc) {
  auto current = parent_of(pid, proc);
  for (int hops = 0; current && *current > 0 && hops < kMaxAncestors; ++hops) {
    if (auto exe = read_link(proc / std::to_string(*current) / "exe"); exe && is_app_executable_name(*exe)) return true;
    if (*current == 1) break;
    current = parent_of(*current, proc);
  }
  return false;
}

bool parent_is_app() { return ancestor_is_app(::getpid()); }

std::optional<std::filesystem::path> cli_data_dir() {
  auto dir = config::resolve_data_dir(appconfig::app_identifier());
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

std::optional<std::string> cli_user_home(const std::string& login) {
  if (login.find('\0') != std::string::npos) return std::string("--user: zla nazwa");
  std::array<char, 16384> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(login.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return fmt::format("--user: nie ma konta {}", login);
  if (entry.pw_uid == 0) return std::string("--user: konto zwyklego uzytkownika (nie root)");
  const uid_t uid = entry.pw_uid;
  const gid_t gid = entry.pw_gid;
  const std::string home = entry.pw_dir != nullptr ? entry.pw_dir : "";

  const bool switched = ::initgroups(login.c_str(), gid) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 &&
                        ::geteuid() == uid && ::setuid(0) != 0;
  if (!switched) return fmt::format("nie udalo sie przejsc na konto {}", login);

  ::setenv("HOME", home.c_str(), 1);
  ::setenv("USER", login.c_str(), 1);
  ::setenv("LOGNAME", login.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  return std::nullopt;
}

// A D-Bus address value: bytes outside the optionally escaped set go as "%" and two hexadecimal digits.
std::string dbus_escaped(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

void join_user_session(uid_t uid, const std::filesystem::path& runtime_root) {
  const std::filesystem::path runtime = runtime_root / std::to_string(uid);
  const std::filesystem::path bus = runtime / "bus";
  struct stat st {};
  if (::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dbus_escaped(bus.native())).c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

void home_from_passwd() {
  std::array<char, 16384> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return;
  if (entry.pw_dir == nullptr || *entry.pw_dir == '\0') return;
  const auto home = env("HOME");
  if (!home || *home != entry.pw_dir) ::setenv("HOME", entry.pw_dir, 1);
}

bool session_active_exists(const std::filesystem::path& data_dir) {
  struct stat st {};
  return ::stat((data_dir / "session-active").c_str(), &st) == 0;
}

std::optional<std::filesystem::path> own_executable() {
  auto exe = read_link("/proc/self/exe");
  if (!exe) return std::nullopt;
  return std::filesystem::path(*exe);
}

void spawn_reload(const std::filesystem::path& exe) {
  std::string arg0 = exe.string();
  std::string background = "--background";
  std::string reload = "--reload-config";
  std::vector<char*> argv = {arg0.data(), background.data(), reload.data(), nullptr};
  pid_t child = 0;
  (void)::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv.data(), environ);
}

}  // namespace pontra::cli
