#pragma once

// The "startup" module: the XDG autostart entries of the user and of the machine, read only. Also the "updates"
// listing, which this platform does not have.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/modules/module.hpp"

namespace pontra::modules {

// The two autostart folders, read in this order; a user entry hides the machine entry of the same file name.
struct StartupDirs {
  std::optional<std::filesystem::path> user;  // none when no home folder is known
  std::filesystem::path machine = "/etc/xdg/autostart";
};

// "autostart" in XDG_CONFIG_HOME when that is an absolute path, else in ".config" of HOME; and the machine folder.
StartupDirs startup_dirs();

// {"verdict": "ok", "items": [...], "can": []}, items sorted by lower-cased name; "cancelled" or "timeout".
Report startup_list(const ModuleCtx& ctx, const StartupDirs& dirs = startup_dirs());

// One entry's item without its "file" key, from the "[Desktop Entry]" section of `content`.
json::Value desktop_entry_parse(std::string_view file_name, std::string_view content, std::string_view scope,
                                std::string_view location);

// The command of the first item named `name` (ASCII case ignored), cut to 120 characters, when it says more than
// the name itself.
std::optional<std::string> startup_item_display(const json::Value& report, std::string_view name);

// Always "unsupported".
Report updates_list(const ModuleCtx& ctx);

}  // namespace pontra::modules
