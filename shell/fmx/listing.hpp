#pragma once

// The local side of the viewer's file manager: the starting places, one local folder, and showing a folder that
// received a download in the desktop's file manager. Reads the file system only.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/result.hpp"
#include "shell/core/fmx_state.hpp"
#include "shell/core/records.hpp"

namespace pontra::commands {
class Registry;
}

namespace pontra::fmx {

inline constexpr std::size_t kListMaxEntries = 5'000;

// Home (HOME, else the account's home folder), the XDG desktop, documents and downloads folders, and "/": each
// only when it is a folder, and a path only once.
commands::DirListing fmx_places();
// One folder under its real path: at most 5,000 entries ("more" when there are others), staging folders and
// entries whose status cannot be read left out, folders first, then by lower-cased name. Blocking.
Result<commands::DirListing> fmx_list_dir(const transfer::FmContext& ctx, std::string_view path);

// The folder that holds `path`, when `path` is a final path of this run's downloads; "bad_path" otherwise.
Result<std::filesystem::path> fmx_reveal_folder(FmX& fmx, std::string_view path);
// Starts "xdg-open" on `folder` without waiting; the child is reaped when it ends. The start failure's text.
Result<void> fmx_open_folder(const std::filesystem::path& folder);

void register_fmx_listing_commands(commands::Registry& reg);

}  // namespace pontra::fmx
