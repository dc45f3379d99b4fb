#pragma once

// Duplicate files by content: files of equal size are hashed with SHA-256 and grouped by digest.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/modules/module.hpp"
#include "engine/modules/travok/read.hpp"
#include "engine/modules/travok/walk.hpp"

namespace pontra::modules::travok {

using Digest = std::array<std::uint8_t, 32>;

// The SHA-256 of the file's content, read in 1 MiB pieces; the errno of a failed open or read, EINTR when the
// context's cancel flag or deadline stopped it (looked at before every read and after every piece).
IoResult<Digest> file_content_digest(const std::string& path, const ModuleCtx& ctx);

struct DuplicateOutcome {
  json::Value summary;  // {"groups", "files", "wasted", "list", "truncated"}
  std::optional<std::string> stop;
};

// The duplicate phase over the listing of `root`: candidates are every listed file, or with `types` those of an
// admitted kind; group objects name members (relative to `root`) only when `names`; the list is capped at 200
// groups and by `budget`, which it shares with the rest of the report. Progress 90 to 99, "duplicates".
DuplicateOutcome find_duplicates(const std::vector<ListedFile>& files, std::string_view root,
                                 const std::optional<std::vector<std::string>>& types, bool names, std::size_t& budget,
                                 const ModuleCtx& ctx);

// Orders paths by their "/"-separated components, each compared as bytes.
bool path_less(std::string_view a, std::string_view b);

}  // namespace pontra::modules::travok
