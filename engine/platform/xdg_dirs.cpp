// The user's XDG directories as "user-dirs.dirs" configures them: lines of the form XDG_<KEY>_DIR="<path>", the
// path either absolute or "$HOME" followed by a relative part; the last line of a key wins. A directory set to the
// home folder itself is one the user switched off.

#include <cstdlib>
#include <string>

#include "engine/platform/linux_platform.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/text.hpp"

namespace pontra::platform {
namespace {

constexpr std::size_t kMaxFileBytes = 64 * 1024;

// The quoted value of a line, backslash escapes resolved; nothing when the quotes are not closed.
std::optional<std::string> quoted_value(std::string_view rest) {
  if (rest.empty() || rest.front() != '"') return std::nullopt;
  std::string value;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '"') return value;
    if (c == '\\' && i + 1 < rest.size()) {
      value.push_back(rest[++i]);
      continue;
    }
    value.push_back(c);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve(std::string_view value, const std::filesystem::path& home) {
  if (value.starts_with("$HOME")) {
    std::string_view rest = value.substr(5);
    if (!rest.empty() && rest.front() != '/') return std::nullopt;  // "$HOMEX" is no home path
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    return home / std::filesystem::path(rest);
  }
  if (value.starts_with('/')) {
    const std::filesystem::path path(value);
    if (path.lexically_normal() == home.lexically_normal()) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path xdg_config_home(const std::filesystem::path& home) {
  if (const char* dir = std::getenv("XDG_CONFIG_HOME"); dir != nullptr && *dir == '/') {
    return std::filesystem::path(dir);
  }
  return home / ".config";
}

std::optional<std::filesystem::path> xdg_user_dir(std::string_view key, const std::filesystem::path& home,
                                                  const std::filesystem::path& config_dir) {
  const auto text = util::read_file_bounded(config_dir / "user-dirs.dirs", kMaxFileBytes);
  if (!text) return std::nullopt;
  const std::string name = "XDG_" + std::string(key) + "_DIR";
  std::optional<std::filesystem::path> found;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = util::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#' || !line.starts_with(name)) continue;
    line.remove_prefix(name.size());
    line = util::trim_start(line);
    if (line.empty() || line.front() != '=') continue;
    line = util::trim_start(line.substr(1));
    const auto value = quoted_value(line);
    if (!value) continue;
    found = resolve(*value, home);
  }
  return found;
}

}  // namespace pontra::platform
