#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/util/result.hpp"

namespace pontra::util {

// How many moved-aside copies of one record file are kept, newest first.
inline constexpr std::size_t kKeptBadCopies = 3;

// Moves the unreadable record file `dir`/`file` aside as "<file>.bad-<unix seconds>" (owner-only) so nothing is
// written over what it held, which can then still be recovered by hand. A name already taken moves on to the next
// second; copies beyond the newest kKeptBadCopies are removed. The copy's path, or the rename's errno.
Result<std::filesystem::path> move_aside_bad_copy(const std::filesystem::path& dir, std::string_view file,
                                                  long long now_seconds);

// A list file that could not be read, and what became of it: moved aside to `moved_to`, or, when the move failed,
// left where it was. A file left in place may still hold what it held, so nothing is saved over it in this run.
struct UnreadableFile {
  std::filesystem::path path;
  std::optional<std::filesystem::path> moved_to;
  bool left_in_place() const { return !moved_to.has_value(); }
  bool operator==(const UnreadableFile&) const = default;
};

}  // namespace pontra::util
