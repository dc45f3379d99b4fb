#pragma once

// The portal's restore token, kept in "portal_token" in the application's data directory so that the next
// screen-cast request may skip the desktop's dialog.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pontra::capture {

inline constexpr std::string_view kPortalTokenFile = "portal_token";

// The saved token trimmed of white space; none without a data directory, a readable UTF-8 file or any text in it.
std::optional<std::string> portal_token_read(const std::optional<std::filesystem::path>& data_dir);
// Replaces the file with `token` exactly (owner-only, written atomically); a failure is only logged.
void portal_token_write(const std::optional<std::filesystem::path>& data_dir, std::string_view token);

}  // namespace pontra::capture
