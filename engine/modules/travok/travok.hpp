#pragma once

// The file check's judgement of one file: a quick structure check by kind, a deep check on request, and a second
// look at a file whose content is another format than its extension names.

#include <cstdint>
#include <string_view>

#include "engine/modules/module.hpp"
#include "engine/modules/travok/kinds.hpp"

namespace pontra::modules::travok {

// The quick check, then (deep) the deep check; a problem leads to the second look by content: a file clean in the
// format its first 16 bytes show is clean, otherwise the first problem stands. I/O errors pass through.
FormatOutcome travok_check_file(std::string_view path, Kind kind, bool deep, const ModuleCtx& ctx);
// Opens the file, takes its length from its metadata and runs the quick check of the kind.
FormatOutcome travok_quick_check(std::string_view path, Kind kind, const ModuleCtx& ctx);
// Opens the file and runs the deep check of the kind (clean for kinds without one).
FormatOutcome deep_check_file(std::string_view path, Kind kind, const ModuleCtx& ctx);

// The same on a file already open; `path` gives the raw check its extension.
FormatOutcome quick_check_fd(int fd, std::uint64_t len, Kind kind, std::string_view path, const ModuleCtx& ctx);
FormatOutcome deep_check_fd(int fd, std::uint64_t len, Kind kind, const ModuleCtx& ctx);
FormatOutcome check_open_file(int fd, std::uint64_t len, std::string_view path, Kind kind, bool deep,
                              const ModuleCtx& ctx);

}  // namespace pontra::modules::travok
