#pragma once

// The one check every relative path received from the viewer passes before it is joined to a host folder.

#include <filesystem>
#include <optional>
#include <string_view>

namespace pontra::transfer {

inline constexpr std::size_t kRelPathMaxBytes = 4096;

// The path as a relative path of plain names, or nothing: refused are the empty text, more than 4,096 bytes, a NUL,
// "\" or ":" anywhere, and an empty, "." or ".." piece between the "/" separators (which covers a leading "/", a
// trailing "/" and "//").
std::optional<std::filesystem::path> rel_path_check(std::string_view text);

}  // namespace pontra::transfer
