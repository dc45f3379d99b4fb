#include "engine/tools/program_start.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "engine/util/dir_entries.hpp"

namespace pontra::tools {
namespace {

bool is_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The last component, disregarding repeated and trailing "/" and "." components; none for the root, "." alone
// or a last component "..".
std::optional<std::string> file_name(const std::string& path) {
  std::string_view rest(path);
  for (;;) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.empty()) return std::nullopt;
    const std::size_t slash = rest.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last == ".") {
      rest.remove_suffix(last.size());
      continue;
    }
    if (last == "..") return std::nullopt;
    return std::string(last);
  }
}

std::string stem_of(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string start_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

std::optional<std::int32_t> ToolChild::poll_exit() {
  const std::optional<int> status = child_.try_wait();
  if (!status || *status < 0) return std::nullopt;
  if (WIFSIGNALED(*status)) return 128 + WTERMSIG(*status);
  return WEXITSTATUS(*status);
}

void ToolChild::terminate_group() const noexcept { child_.signal_group(SIGTERM); }

void ToolChild::kill_group() { (void)child_.kill(); }

std::filesystem::path tool_program_path(const std::filesystem::path& program) {
  if (!is_dir(program)) return program;
  const std::filesystem::path macos = program / "Contents" / "MacOS";
  if (auto name = file_name(program.native())) {
    const std::filesystem::path named = macos / stem_of(*name);
    if (is_regular(named)) return named;
  }
  DIR* dir = ::opendir(macos.c_str());
  if (dir == nullptr) return macos;
  const std::vector<util::DirEntry> entries = util::collect_dir_entries(dir);
  ::closedir(dir);
  for (const util::DirEntry& e : entries) {
    const std::filesystem::path candidate = macos / e.name;
    if (is_regular(candidate)) return candidate;
  }
  return macos;
}

Result<ToolChild, std::string> tool_program_start(const std::string&, const std::filesystem::path& program,
                                                  const std::filesystem::path& cwd,
                                                  const std::vector<std::pair<std::string, std::string>>& env) {
  bool nul = has_nul(program.native()) || has_nul(cwd.native());
  for (const auto& [name, value] : env) nul = nul || has_nul(name) || has_nul(value);
  if (nul) return Unexpected<std::string>("nul byte found in provided data");

  util::ChildSpec spec;
  spec.argv = {tool_program_path(program).native()};
  spec.env_set = env;
  spec.cwd = cwd;
  spec.in = util::ChildStdio::null;
  spec.out = util::ChildStdio::inherit;
  spec.err = util::ChildStdio::inherit;
  spec.child_path = true;
  auto started = util::ChildProcess::start(spec);
  if (!started) return Unexpected<std::string>(start_error_text(started.error().sys_errno));
  return ToolChild(std::move(*started));
}

}  // namespace pontra::tools
