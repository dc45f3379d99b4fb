#pragma once

// The host's file operations behind the remote file manager: checks of every path the viewer names, refusal of
// protected and start-up locations, listings, folder creation, rename, delete, the collection of a download, the
// name of an upload's staging folder and the sweep of stale staging folders. Every operation blocks (callers run
// it on the blocking pool) and fails with a short code that goes to the viewer unchanged: "bad_path", "bad_name",
// "protected", "autostart", "too_deep", "too_many", "too_large" or an I/O code (fm_io_error_code).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/protocol/file_entry.hpp"
#include "engine/transfer/fs_checks.hpp"
#include "engine/util/result.hpp"
#include "engine/util/text.hpp"

namespace pontra::transfer {

inline constexpr std::size_t kFmPathMaxBytes = 4096;
inline constexpr std::size_t kFmNameMaxBytes = 255;
inline constexpr std::size_t kFmListMaxEntries = 5000;
inline constexpr int kFmWalkMaxDepth = 64;
inline constexpr std::size_t kFmDownloadMaxEntries = 10'000;
inline constexpr std::uint64_t kFmDownloadMaxBytes = 107'374'182'400;  // 100 GiB; exactly this much passes
inline constexpr std::chrono::seconds kFmStaleAge{86'400};
// The staging folders of uploads and of clipboard offers.
inline constexpr std::string_view kFmStagingName = "krv-fm";
inline constexpr std::string_view kClipStagingName = "krv-clip";
// Whether `name` is that of a staging root made by mkdtemp beside a "krv-fm" that was not ours to use:
// "krv-fm." and six more characters.
bool fm_is_staging_fallback_name(std::string_view name);

// The folder of a named place ("home", "desktop", "documents", "downloads"), or nothing (the platform's
// named_place_dir).
using FmPlaceDir = std::function<std::optional<std::filesystem::path>(std::string_view place)>;

// What the operations read besides the file system: the host's data folder and the program's own application
// identifier (both protected), the named places, and the test seam of the file-system steps.
struct FmContext {
  std::optional<std::filesystem::path> data_dir;
  std::string app_id;
  FmPlaceDir place_dir;  // unset: no named place has a folder
  FsFault fault;
  // The volumes the free-space tests measure; unset: the system's mounts.
  std::optional<std::vector<MountEntry>> mounts;
};

// One entry of a listing.
struct FmDirEntry {
  std::string name;
  std::string path;
  bool dir = false;  // after following a link
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // Unix seconds; 0 before the epoch
  bool hidden = false;
  bool prot = false;
  bool operator==(const FmDirEntry&) const = default;
};

// A folder listing or the named places. `parent` is empty text at the root folder and absent for the places.
struct FmListing {
  std::string path;
  std::optional<std::string> parent;
  std::vector<FmDirEntry> entries;
  bool more = false;  // the entry limit cut the list
};

// The files of a download: one record per file or folder, the host path of each (empty for a folder), and the
// number of protected items left out.
struct FmCollection {
  std::vector<session::FileEntry> entries;
  std::vector<std::filesystem::path> host_paths;
  std::uint32_t skipped = 0;
};

// Answers nothing to go on, or a failure code that ends the walk.
using FmVisitor = std::function<Result<void>(const std::filesystem::path& rel)>;

// --- Protection tests ---

// Credential stores, browser and password-manager profiles, the program's own staging folders and data folder.
bool fm_is_protected(const FmContext& ctx, const std::filesystem::path& path);
// Folders and files that run code at login or when a common program starts; the shell and editor files of the
// home folder, and ".bashrc.d", only directly in HOME (read at each call).
bool fm_is_startup_location(const std::filesystem::path& path);
// The root folder, or the folder of a named place itself.
bool fm_is_place_root(const FmContext& ctx, const std::filesystem::path& path);
// Each path canonical, and everything within it down to 64 levels: "protected", "autostart", "too_deep", I/O codes.
Result<void> fm_protected_check(const FmContext& ctx, const std::vector<std::filesystem::path>& paths);

// --- Paths and names ---

// An absolute path of 1 to 4,096 bytes without NUL or ".." component; "bad_path" otherwise.
Result<std::filesystem::path> fm_parse_path(std::string_view text);
// Parsed and canonical, refused as "protected" before and after resolving its links.
Result<std::filesystem::path> fm_resolve_path(const FmContext& ctx, std::string_view text);
// As fm_resolve_path, except that a link the path names is kept as the link itself.
Result<std::filesystem::path> fm_source_check(const FmContext& ctx, std::string_view text);
// The path `source` would have when renamed to `name` in its folder, with every check a rename needs.
Result<std::filesystem::path> fm_target_check(const FmContext& ctx, const std::filesystem::path& source,
                                              std::string_view name);
bool fm_valid_name(std::string_view name);
// `folder` joined with a valid, unprotected name: "bad_name", "protected", "autostart".
Result<std::filesystem::path> fm_name_check(const FmContext& ctx, const std::filesystem::path& folder,
                                            std::string_view name);
// "\\?\" prefixes of the other desktop systems taken off; every Linux path is returned as it is.
std::filesystem::path fm_strip_verbatim(const std::filesystem::path& path);

// Visits everything below `root`/`rel` in directory order, never entering a link; "too_deep" past 64 levels.
Result<void> fm_walk(const FmContext& ctx, const std::filesystem::path& root, const std::filesystem::path& rel,
                     int depth, const FmVisitor& visit);

// --- Listings ---

// A listing's order: folders first, then names compared in lower case, ties kept in reading order; each name is
// lowered once. Any entry with `dir` and `name` members.
template <class Entry>
void fm_sort_listing(std::vector<Entry>& entries) {
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) keys.push_back(util::to_lower(e.name));
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].dir != entries[b].dir) return entries[a].dir;
    return keys[a] < keys[b];
  });
  std::vector<Entry> sorted;
  sorted.reserve(order.size());
  for (std::size_t n : order) sorted.push_back(std::move(entries[n]));
  entries = std::move(sorted);
}

// At most 5,000 entries, folders first, then by lower-cased name; unreadable entries are left out.
Result<FmListing> fm_list_dir(const FmContext& ctx, const std::filesystem::path& folder);
// Home, desktop, documents, downloads and the root folder, each once and only when it is a folder.
FmListing fm_named_places(const FmContext& ctx);

// --- Changes ---

Result<std::filesystem::path> fm_mkdir(const FmContext& ctx, const std::filesystem::path& folder,
                                       std::string_view name);
// Never replaces another file: one that appears after the checks still gives "exists".
Result<std::filesystem::path> fm_rename(const FmContext& ctx, const std::filesystem::path& source,
                                        std::string_view name);
// A folder holding a protected entry anywhere within 64 levels is left whole; links inside go as links.
Result<void> fm_delete(const FmContext& ctx, const std::filesystem::path& path);

// --- Downloads and uploads ---

// The files of a download of `path`: "protected" when nothing but protected items and links were found,
// "too_many" past 10,000 records, "too_large" past 100 GiB.
Result<FmCollection> fm_collect_download(const FmContext& ctx, const std::filesystem::path& path);
// Adds `path` (named `rel` in the download) and everything below it to `out`; `total` counts the file bytes.
Result<void> fm_collect_entry(const FmContext& ctx, const std::filesystem::path& path, const std::string& rel,
                              FmCollection& out, std::uint64_t& total);

// `staging` joined with 24 hexadecimal digits derived from the target folder and the entry list alone.
std::filesystem::path fm_stage_path(const std::filesystem::path& staging, const std::filesystem::path& target,
                                    const std::vector<session::FileEntry>& entries);
// Removes the staging folders of `folder` last changed more than a day before `now`. Only names that a staging
// path can have (24 lower-case hexadecimal digits) are touched; every failure is ignored.
void fm_purge_stale(const std::filesystem::path& folder,
                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace pontra::transfer
