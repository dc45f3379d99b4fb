#pragma once

// The consent window's hand-over of a shown BitLocker recovery key: taking the parked keys once, and saving the
// page's key file where the person chooses.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/util/result.hpp"

namespace pontra::app {
struct AppState;
}

namespace pontra::commands {

class Registry;

inline constexpr std::string_view kKeyFileFormat = "pontra-bitlocker-key";

// The keys parked for `session` under request `id`, taken from the store as a JSON array of {"id","key"}, for the
// window `window` only. Errors: "forbidden" (a session outside letters, digits, "-" and "_", or another window
// than the session's consent window), "gone" (nothing parked under this id; the store stays as it was).
Result<std::string> take_shown_keys(app::AppState& state, std::string_view window, std::string_view session,
                                    std::uint32_t id);

// Whether `content` is a JSON object whose "format" is exactly the key file's.
bool key_file_content_ok(std::string_view content);

// Replaces `path` with `content`, byte for byte, as a file of mode 0600; a write that fails leaves an existing
// file as it was. The system's text on failure.
Result<void> write_key_file(const std::filesystem::path& path, std::string_view content);

// `bitlocker_key_take` and `bitlocker_key_save`.
void register_bitlocker_commands(Registry& reg);

}  // namespace pontra::commands
