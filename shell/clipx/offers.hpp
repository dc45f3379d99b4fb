#pragma once

// Local files offered to the host: the clipboard's file list, files chosen in the dialog and files dropped on a
// viewer window become one numbered list of entries; the page then reads each file in pieces of at most 64 KiB
// with a running SHA-256, which goes to the host with the file's end.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/util/result.hpp"
#include "shell/core/clipx_state.hpp"
#include "shell/core/records.hpp"
#include "shell/fmx/send.hpp"

namespace pontra::commands {
class Registry;
}

namespace pontra::clipx {

inline constexpr std::size_t kClipReadMax = fmx::kReadMaxBytes;
inline constexpr std::size_t kClipMaxEntries = fmx::kMaxEntries;
inline constexpr std::uint64_t kClipMaxBytes = fmx::kMaxBytes;

// The entries of one walk over a list of roots and the full local path of each.
using ClipWalk = fmx::FmWalk;

// A root split into its parent folder and final name; nothing for "", "/" and a root ending in "." or "..".
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> split_root(const std::filesystem::path& root);
// Adds `base`/`rel` and everything below it to `walk`: links and special files skipped, a folder before its
// contents, names in byte order. "too_large" past 10,000 entries or 100 GiB, else the system's error text.
Result<void> walk_clip_files(const std::filesystem::path& base, const std::filesystem::path& rel, ClipWalk& walk);
// Every root in order, one entry list and one total for all. Blocking.
Result<ClipWalk> clipx_walk_roots(const std::vector<std::filesystem::path>& roots);

// Takes `paths` as the clipboard snapshot unless empty or equal to the current one (whose digests then go on).
void clipx_store_current(ClipX& clip, std::vector<std::filesystem::path> paths);
// Stores `paths` as the walked files of the pick of `token` when it still exists; whether it did.
bool clipx_store_pick_files(ClipX& clip, std::uint32_t token, std::vector<std::filesystem::path> paths);
// Up to 64 KiB of entry `i` at `offset`, from the snapshot (no token) or the pick's files. A read at the offset
// where the entry's digest stands extends it; offset 0 restarts it. "unknown_offer", "read_error".
Result<std::string> clipx_read(ClipX& clip, std::optional<std::uint32_t> token, std::uint64_t i, std::uint64_t offset);
// The digest of entry `i`'s bytes read so far in lower-case hexadecimal; the digest is over. "unknown_offer".
Result<std::string> clipx_read_sha(ClipX& clip, std::optional<std::uint32_t> token, std::uint64_t i);
void clipx_pick_free(ClipX& clip, std::uint32_t token);

// The local clipboard's file list (the walk roots); an unreadable clipboard or one without files gives none.
std::vector<std::filesystem::path> clip_files_get();
// Puts `paths` on the local clipboard as its file list; the clipboard failure's text.
Result<void> clip_files_set(const std::vector<std::string>& paths);

void register_clipx_offer_commands(commands::Registry& reg);

}  // namespace pontra::clipx
