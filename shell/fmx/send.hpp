#pragma once

// File-manager uploads from the viewer: local paths become one numbered list of entries under a send token; the
// page then reads each file in pieces of at most 64 KiB, in segments with a running SHA-256 each.

#include <cstdint>
#include <filesystem>
#include <functional>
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

// The walked entries of a registration and the full local path of each.
struct FmWalk {
  std::vector<commands::LocalFileEntry> entries;
  std::vector<std::filesystem::path> paths;
  std::uint64_t total = 0;
};

// How a walk of local files differs between its users.
struct LocalWalkRules {
  // Left out besides links (with what is below it); none when empty.
  std::function<bool(const std::filesystem::path&)> skip;
  // The error past 10,000 entries.
  std::string_view too_many = "too_many";
  // The error of a failed system call.
  Unexpected<Error> (*os_error)(int sys_errno) = nullptr;
};

// Adds `base`/`rel` and everything below it to `walk`: links and what `rules` skips left out, folders before their
// contents with names in byte order, pipes and devices skipped; `rules.too_many` past 10,000 entries, "too_large"
// past 100 GiB (exactly that much passes).
Result<void> local_walk(const std::filesystem::path& base, const std::filesystem::path& rel, FmWalk& walk,
                        const LocalWalkRules& rules);

// `local_walk` leaving out protected paths, "too_many" past 10,000 entries, transfer error kinds.
Result<void> fmx_walk(const transfer::FmContext& ctx, const std::filesystem::path& base,
                      const std::filesystem::path& rel, FmWalk& walk);
// The walk of every path in order (each checked with `check_local_path`; "/" is "bad_path"); "nothing" when no
// entry results. Blocking.
Result<FmWalk> fmx_send_walk(const transfer::FmContext& ctx, const std::vector<std::string>& paths);
// Stores the walk under the next send token; the `PickResult`.
commands::PickResult fmx_send_store(FmX& fmx, FmWalk walk);

// Up to 64 KiB of the regular file at `path` from `offset`, never through a link (a link swapped in after a walk is
// not followed); transfer error kinds.
Result<std::string> read_regular_at(const std::filesystem::path& path, std::uint64_t offset);

// Up to 64 KiB of entry `index` from `offset`. "first" starts the file's segment there, opening the file (never
// through a link); every later read must ask for the offset where the previous one ended and reads the file that
// was opened then, until the segment's digest is taken.
Result<std::string> fmx_read(FmX& fmx, std::uint32_t token, std::uint64_t index, std::uint64_t offset, bool first);
// The segment's SHA-256 in lower-case hexadecimal; the segment is over.
Result<std::string> fmx_read_sha(FmX& fmx, std::uint32_t token, std::uint64_t index);
void fmx_send_free(FmX& fmx, std::uint32_t token);

void register_fmx_send_commands(commands::Registry& reg);

}  // namespace pontra::fmx
