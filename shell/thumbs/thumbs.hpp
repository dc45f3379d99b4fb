#pragma once

// The thumbnail store: one small JPEG per remote computer in the folder "thumbs" of the data directory, named
// after the computer's target as the pages list it, handed back to the pages as data URLs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/util/result.hpp"

namespace pontra::commands {
class Registry;
}

namespace pontra::thumbs {

inline constexpr std::size_t kThumbMaxBytes = 204'800;
inline constexpr std::size_t kThumbNameMaxChars = 80;

// The file name for `target`: its ASCII letters, digits and "-", ".", "@", "_" followed by ".jpg"; nothing when
// that text is empty, longer than 80 characters or begins with ".".
std::optional<std::string> thumb_name(std::string_view target);

// "bad thumbnail" (not 2 to 204,800 bytes beginning FF D8), "bad target", or the file-system failure's text.
Result<void> thumb_save(const std::filesystem::path& data_dir, std::string_view target,
                        std::span<const std::uint8_t> jpeg);
// A JSON object: each stored name without ".jpg" to "data:image/jpeg;base64,...".
std::string thumbs_all(const std::filesystem::path& data_dir);
void thumb_del(const std::filesystem::path& data_dir, std::string_view target);
void thumbs_clear(const std::filesystem::path& data_dir);

void register_thumb_commands(commands::Registry& reg);

}  // namespace pontra::thumbs
