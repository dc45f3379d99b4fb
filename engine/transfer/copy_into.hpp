#pragma once

// Moving received items into a destination folder under names that never replace what is there: the free-name
// rule, the move (a rename that refuses to overwrite) and, across file systems, a copy built under a hidden name
// and renamed into place once complete. Blocking; callers run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/transfer/fs_checks.hpp"
#include "engine/util/result.hpp"

namespace pontra::transfer {

// The n-th other name for `name` (n from 1): "{stem} ({n}).{ext}", or "{name} ({n})" for a folder and for a name
// without extension (no ".", a leading "." only, or ".."). A name ending in "." has an empty extension.
std::string free_name_candidate(std::string_view name, bool folder, std::uint64_t n);

// `name` in `folder` when nothing of that name exists there (links count, never followed), else the first free
// candidate.
std::filesystem::path next_free_path(const std::filesystem::path& folder, std::string_view name, bool is_folder);

// Moves each source into `dest` (created with its parents, 0777 less umask) under a free name, in order; the
// final paths in the order of the sources. A name taken between the choice and the move is left alone: the next
// free name is used. Sources on another file system are copied (the sources stay) and appear under their final
// name only when complete. Stops at the first failure ("invalid input" for a source without a plain last name);
// what was moved before it stays. Calls are serialised process-wide. `fault` steps: "move", "copy_open",
// "copy_write" (the path in the destination being written).
Result<std::vector<std::filesystem::path>> unique_copy_into(const std::vector<std::filesystem::path>& sources,
                                                           const std::filesystem::path& dest,
                                                           const FsFault& fault = {});

// Copies `source` to the new path `target`: folders recursively, regular files with their permission bits,
// never replacing an existing entry. Links and special files are left out. The first failure is returned; the
// caller removes what was made.
Result<void> copy_tree(const std::filesystem::path& source, const std::filesystem::path& target,
                       const FsFault& fault = {});

}  // namespace pontra::transfer
