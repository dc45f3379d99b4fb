#pragma once

// A temporary home folder for the file-manager tests: HOME points at it while the object lives, its XDG user
// folders are configured as the desktop writes them, and the context of the file operations looks the named
// places up through the real platform.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/platform/linux_platform.hpp"
#include "engine/transfer/fm_ops.hpp"
#include "support/env_setting.hpp"
#include "support/temp_dir.hpp"

namespace pontra::transfer::fmtest {

namespace fs = std::filesystem;

using pontra::test::EnvSetting;

inline void touch(const fs::path& p, std::string_view bytes = {}) {
  fs::create_directories(p.parent_path());
  pontra::test::put(p, bytes);
}

class FmHome {
 public:
  // The user folders named here are made and written to user-dirs.dirs; a folder of "" is left out.
  explicit FmHome(std::string desktop = "Desktop", std::string documents = "Documents",
                  std::string downloads = "Downloads")
      : root_(fs::canonical(tmp_.path())),
        home_(root_ / "home"),
        home_env_("HOME", home_.string()),
        config_env_("XDG_CONFIG_HOME", std::nullopt) {
    fs::create_directories(home_ / ".config");
    std::string dirs;
    const std::pair<const char*, std::string> folders[] = {
        {"DESKTOP", desktop}, {"DOCUMENTS", documents}, {"DOWNLOAD", downloads}};
    for (const auto& [key, name] : folders) {
      if (name.empty()) continue;
      dirs += std::string("XDG_") + key + "_DIR=\"$HOME/" + name + "\"\n";
      fs::create_directories(home_ / name);
    }
    pontra::test::put(home_ / ".config" / "user-dirs.dirs", dirs);
    fs::create_directories(root_ / "data");
    ctx.data_dir = root_ / "data";
    ctx.app_id = "example.dunmar.remote";
    ctx.place_dir = [platform = platform_](std::string_view place) { return platform->named_place_dir(place); };
  }

  const fs::path& root() const { return root_; }
  const fs::path& home() const { return home_; }
  fs::path operator/(const fs::path& rel) const { return home_ / rel; }

  FmContext ctx;

 private:
  pontra::test::TempDir tmp_;
  fs::path root_;
  fs::path home_;
  EnvSetting home_env_;
  EnvSetting config_env_;
  std::shared_ptr<platform::LinuxPlatform> platform_ = std::make_shared<platform::LinuxPlatform>();
};

// Sets a path's modification time (links themselves, not their targets) this many seconds into the past.
inline void age(const fs::path& p, long seconds) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const struct timespec times[2] = {{now.tv_sec - seconds, 0}, {now.tv_sec - seconds, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace pontra::transfer::fmtest
