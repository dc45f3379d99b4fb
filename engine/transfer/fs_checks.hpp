#pragma once

// Blocking file-system checks of the host's transfer code: room on a volume, a writable folder, the files behind the
// host clipboard's paths, and the restart window's removal. Callers run them on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/protocol/file_entry.hpp"
#include "engine/util/result.hpp"

namespace pontra::transfer {

inline constexpr std::uint64_t kFreeSpaceReserve = 268'435'456;  // 256 MiB no transfer may eat into
inline constexpr std::size_t kOfferMaxEntries = 10'000;
inline constexpr std::uint64_t kOfferMaxBytes = 107'374'182'400;  // 100 GiB

// Where a file-system step may be made to fail in tests (running as root, permissions cannot make it fail): the
// hook answers an errno for the step and path, or 0 to let it run.
using FsFault = std::function<int(std::string_view step, const std::filesystem::path& path)>;
// The error number `fault` injects at `step` for `path`; 0 for none or no fault set.
inline int injected_errno(const FsFault& fault, std::string_view step, const std::filesystem::path& path) {
  return fault ? fault(step, path) : 0;
}

// One mounted file system: its mount point and the bytes available to unprivileged users (none: unknown).
struct MountEntry {
  std::string point;
  std::function<std::optional<std::uint64_t>()> available;
};

// The mount points of /proc/self/mountinfo, each measured with statvfs when asked.
std::vector<MountEntry> system_mounts();

// Whether the volume of `path` takes `needed` more bytes and keeps the reserve. The path's longest existing
// ancestor is resolved first (links, ".."), then matched to the longest mount point by whole components; no
// matching volume, or one that cannot be measured, counts as room. The first form also measures the path's own
// volume where the mount table shows no mount for it (a chroot's table lists nothing above its root).
bool free_space_for_path(const std::filesystem::path& path, std::uint64_t needed);
bool free_space_for_path(const std::filesystem::path& path, std::uint64_t needed, std::span<const MountEntry> mounts);

// Creates the folder with its parents, then creates and removes a probe file in it (never through a link).
Result<void> dir_writable(const std::filesystem::path& folder, const FsFault& fault = {});

// The entries of a host clipboard offer and the local path of each file (none for a folder).
struct OfferFiles {
  std::vector<session::FileEntry> entries;
  std::vector<std::optional<std::filesystem::path>> sources;
};

// Walks the paths depth-first, each folder before its children in byte order of their names; links and special
// files are left out. Fails with "bad_path" (a root, "." or ".." as a last component), "too_many_files" (more than
// 10,000 entries), "too_large" (more than 100 GiB of files) or the system's message with its errno.
Result<OfferFiles> collect_offer_files(const std::vector<std::filesystem::path>& paths, const FsFault& fault = {});

// Deletes "restart-grace.json" in the data folder; every failure is ignored.
void clear_restart_grace(const std::optional<std::filesystem::path>& data_dir);

}  // namespace pontra::transfer
