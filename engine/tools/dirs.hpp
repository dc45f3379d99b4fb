#pragma once

// The per-user tools folder: <user data home>/Pontra/tools, where the user data home is XDG_DATA_HOME when that is
// an absolute path and ~/.local/share otherwise. It holds "launched" (run records), "run" (the run root), "link"
// and "reports".

#include <filesystem>
#include <optional>

namespace pontra::tools {

// The tools folder for the given XDG_DATA_HOME and HOME values (none: unset), not created; none without a home.
std::optional<std::filesystem::path> tools_dir_for(const std::optional<std::filesystem::path>& xdg_data_home,
                                                   const std::optional<std::filesystem::path>& home);

// Creates the tools folder with its missing parents, and its "launched" and "run" folders private to the user;
// nothing when no data home is known or the folder cannot be made.
std::optional<std::filesystem::path> tools_dir();
// `tools_dir` with symbolic links resolved (as created when that fails).
std::optional<std::filesystem::path> canonical_tools_dir();

}  // namespace pontra::tools
