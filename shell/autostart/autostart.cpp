#include "shell/autostart/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "engine/util/child_process.hpp"
#include "engine/util/utf8.hpp"
#include "shell/cli/system.hpp"
#include "shell/core/later_steps.hpp"

namespace pontra::autostart {
namespace {

// A unit or an entry is a few hundred bytes; anything much larger is not ours and gets replaced.
constexpr std::size_t kMaxReadBytes = 64 * 1024;

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string quote_exec_arg(std::string_view path, ExecFile file) {
  const std::string text = util::utf8_lossy(path);
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += file == ExecFile::unit ? "$$" : "\\$";
        break;
      case '`':
        out += file == ExecFile::unit ? "`" : "\\`";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string unit_content(std::string_view quoted) {
  std::string out =
      "[Unit]\n"
      "Description=Pontra\n"
      "After=graphical-session.target\n"
      "PartOf=graphical-session.target\n"
      "\n"
      "[Service]\n"
      "ExecStart=";
  out += quoted;
  out +=
      " --background\n"
      "Restart=on-failure\n"
      "RestartSec=10\n"
      "\n"
      "[Install]\n"
      "WantedBy=graphical-session.target\n";
  return out;
}

std::string entry_content(std::string_view quoted) {
  std::string out =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Pontra\n"
      "Exec=";
  out += quoted;
  out +=
      " --background\n"
      "X-GNOME-Autostart-enabled=true\n";
  return out;
}

bool systemctl_user(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  util::ChildSpec spec;
  spec.argv = {"systemctl", "--user"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.in = util::ChildStdio::inherit;
  spec.out = util::ChildStdio::null;
  spec.err = util::ChildStdio::null;
  auto child = util::ChildProcess::start(spec);
  if (!child) return false;
  const std::optional<int> status = child->wait_for(limit);
  if (!status) {
    child->kill();
    return false;
  }
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::optional<std::filesystem::path> config_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".config";
  return std::nullopt;
}

std::filesystem::path program_path(const std::filesystem::path& executable) {
  if (const char* image = std::getenv("APPIMAGE")) return std::filesystem::path(image);
  return executable;
}

std::filesystem::path unit_path(const std::filesystem::path& config) { return config / "systemd" / "user" / kUnitName; }
std::filesystem::path entry_path(const std::filesystem::path& config) {
  return config / "autostart" / "pontra.desktop";
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxReadBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

bool write_text_file(const std::filesystem::path& path, std::string_view content) {
  std::random_device random;
  const std::filesystem::path temp = path.parent_path() / ("." + path.filename().string() + ".tmp" +
                                                           std::to_string(::getpid()) + "." + std::to_string(random()));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

void sync_autostart_for(const std::filesystem::path& executable, bool enabled) {
  const std::optional<std::filesystem::path> config = config_dir();
  if (!config) return;
  const std::string program = program_path(executable).string();
  const std::filesystem::path unit = unit_path(*config);
  const std::filesystem::path entry = entry_path(*config);

  if (!enabled) {
    if (metadata_readable(unit)) {
      (void)systemctl_user({"disable", std::string(kUnitName)});
      remove_quietly(unit);
      (void)systemctl_user({"daemon-reload"});
    }
    remove_quietly(entry);
    return;
  }

  const bool systemd = systemctl_user({"is-active", "--quiet", "graphical-session.target"});
  const std::filesystem::path& target = systemd ? unit : entry;
  const std::string content = systemd ? unit_content(quote_exec_arg(program, ExecFile::unit))
                                      : entry_content(quote_exec_arg(program, ExecFile::desktop_entry));
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return;
  if (read_text_file(target) != content && !write_text_file(target, content)) return;
  if (!systemd) return;
  remove_quietly(entry);
  (void)systemctl_user({"daemon-reload"});
  (void)systemctl_user({"enable", std::string(kUnitName)});
}

}  // namespace pontra::autostart

namespace pontra::app {

void sync_autostart(bool enabled) {
  const std::optional<std::filesystem::path> exe = cli::own_executable();
  if (!exe) return;
  autostart::sync_autostart_for(*exe, enabled);
}

}  // namespace pontra::app
