#include "engine/tools/dirs.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

namespace pontra::tools {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace

std::optional<std::filesystem::path> tools_dir_for(const std::optional<std::filesystem::path>& xdg_data_home,
                                                   const std::optional<std::filesystem::path>& home) {
  std::filesystem::path base;
  if (xdg_data_home && xdg_data_home->is_absolute()) {
    base = *xdg_data_home;
  } else if (home && !home->empty()) {
    base = *home / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / "Pontra" / "tools";
}

std::optional<std::filesystem::path> tools_dir() {
  auto dir = tools_dir_for(env_path("XDG_DATA_HOME"), env_path("HOME"));
  if (!dir) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::nullopt;
  // Run records and run folders name what tools left behind: for the user alone.
  for (const char* sub : {"launched", "run"}) {
    const std::filesystem::path p = *dir / sub;
    if (::mkdir(p.c_str(), 0700) == 0) (void)::chmod(p.c_str(), 0700);
  }
  return dir;
}

std::optional<std::filesystem::path> canonical_tools_dir() {
  auto dir = tools_dir();
  if (!dir) return std::nullopt;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(*dir, ec);
  if (ec) return dir;
  return canonical;
}

}  // namespace pontra::tools
