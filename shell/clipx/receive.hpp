#pragma once

// The host's clipboard files received into a folder per offer under the clipboard-transfer folder
// (<downloads>/Pontra): folders at the begin, each file in order as chunks under its name plus ".krv-part", which
// becomes its name when the sender's SHA-256 matches at its end. The finished offer's top-level entries go on the
// local clipboard as files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/result.hpp"
#include "shell/core/clipx_state.hpp"
#include "shell/core/fmx_state.hpp"

namespace pontra::commands {
class Registry;
}

namespace pontra::clipx {

inline constexpr std::string_view kClipxLog = "dunmar_remote_lib::clipx";
inline constexpr std::string_view kPartSuffix = ".krv-part";

// <downloads>/Pontra; with no downloads folder configured <the per-user temporary folder>/Pontra (see
// transfer::private_temp_dir). `make_private` makes (or checks) the per-user folder; without it the one made before
// is given, and "write_error" when there is none yet. Nothing else is created.
Result<std::filesystem::path> clipx_base_dir(bool make_private);
// YYYY-MM-DD_HH-MM-SS-<id> of `now` in UTC (times before 1970 count as 1970-01-01).
std::string offer_folder_name(std::chrono::system_clock::time_point now, std::uint32_t id);
// An "x-id" or "x-i" header: visible ASCII, an optional "+", decimal digits, no overflow.
std::optional<std::uint64_t> header_number(const std::string* text);

Result<void> clipx_recv_begin(ClipX& clip, std::uint32_t id, const std::vector<fmx::Item>& items,
                              std::chrono::system_clock::time_point now);
Result<void> clipx_recv_chunk(ClipX& clip, std::uint32_t id, std::uint64_t i, std::span<const std::uint8_t> body);
Result<void> clipx_recv_file_end(ClipX& clip, std::uint32_t id, std::uint64_t i, std::string_view sha256);
// Takes the receive out: the offer folder and the top-level paths to put on the clipboard. "unknown_offer",
// "incomplete" (files still open or refused by their digest; the folder is removed).
struct ClipDone {
  std::string dir;
  std::vector<std::string> tops;
};
Result<ClipDone> clipx_recv_take(ClipX& clip, std::uint32_t id);
void clipx_recv_cancel(ClipX& clip, std::uint32_t id);
// The folder to show for `dir`: `dir` itself when it is a folder (not a link), else its parent. "bad_path" outside
// the clipboard-transfer folder or with a ".." component.
Result<std::filesystem::path> clipx_reveal_target(std::string_view dir);

void register_clipx_receive_commands(commands::Registry& reg);

}  // namespace pontra::clipx
