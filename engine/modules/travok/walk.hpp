#pragma once

// The folder a file-check request names, and the walk of it into a flat, ordered list of regular files.

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/modules/module.hpp"

namespace pontra::modules::travok {

// The quarantine folder's name; the walk never enters a folder of exactly this name.
inline constexpr std::string_view kQuarantineDir = "Travok quarantine";
inline constexpr std::size_t kMaxNoAccessPaths = 50;

struct ListedFile {
  std::string path;  // the root joined with the names below it
  std::uint64_t size = 0;
};

struct WalkState {
  std::vector<ListedFile> files;
  std::vector<std::string> no_access_paths;  // at most kMaxNoAccessPaths
  std::uint64_t no_access = 0;
  std::uint64_t offline = 0;
  bool truncated = false;
};

// The "path" argument as a folder: "~", "~/x" and "~\x" below $HOME, anything else as given (relative to the
// working directory); "bad_args" for a missing or empty text, "not_found" when it is no folder (links followed).
Result<std::string> resolve_scan_root(const json::Value& args);

// Walks `root` depth first, every folder's entries in byte order of their names, into `state`; links below the
// root are never followed. Answers "cancelled" or "timeout" when the context stopped it (looked at on entering
// each folder).
std::optional<std::string> travok_walk(const std::string& root, bool recursive, std::size_t max_files, WalkState& state,
                                       const ModuleCtx& ctx);

// Whether an open or read failed for lack of permission.
inline bool is_permission_error(int err) noexcept { return err == EACCES || err == EPERM; }

// `path` joined onto `folder` with one "/".
std::string join_path(std::string_view folder, std::string_view name);
// `path` relative to `root` ("." for the root itself); `path` as it is when it does not lie below `root`.
std::string relative_to(std::string_view root, std::string_view path);

}  // namespace pontra::modules::travok
