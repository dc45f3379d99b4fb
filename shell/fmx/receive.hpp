#pragma once

// File-manager downloads on the viewer: bytes arrive in segments, are written into a hidden staging folder inside
// the chosen destination, checked by SHA-256 per segment and moved into place under a free name when complete.
// The staging folder is named after the destination and the remote source, so a stopped download resumes from
// what arrived.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/result.hpp"
#include "shell/core/fmx_state.hpp"

namespace pontra::commands {
class Registry;
}

namespace pontra::fmx {

// The bytes already staged per file entry, as a JSON object of "path" to length (lengths above 0 and not above
// the entry's size). Reads only.
Result<std::string> fmx_have(const transfer::FmContext& ctx, std::string_view dir, std::string_view src,
                             const std::vector<Item>& files);

// The checks of a new download and the preparation of its staging folder; blocking. "bad_offer", "protected",
// "autostart", "too_large", "no_space", "bad_path", "access_denied" (a staging folder that is a link), the
// errors of `check_local_path` and transfer error kinds.
Result<FmRecv> fmx_recv_prepare(const transfer::FmContext& ctx, std::string_view dir, std::string_view src,
                                std::vector<Item> files, std::vector<std::uint64_t> at);
// Stores a prepared download under `id`, replacing (and closing) one stored before.
void fmx_recv_store(FmX& fmx, std::uint32_t id, FmRecv recv);

Result<void> fmx_seg(FmX& fmx, std::uint32_t id, std::uint64_t index, std::uint64_t at);
Result<void> fmx_recv_chunk(FmX& fmx, std::uint32_t id, std::span<const std::uint8_t> bytes);
Result<void> fmx_seg_end(FmX& fmx, std::uint32_t id, std::uint64_t at, std::string_view sha256);

// Takes the complete download of `id` out: "unknown_offer", or "incomplete" (the download stays as it was).
Result<FmRecv> fmx_recv_take(FmX& fmx, std::uint32_t id);
// The distinct first parts of the entries' paths, in the order they first occur.
std::vector<std::string> fmx_root_names(const std::vector<Item>& files);
// Moves the staged names into `dest` under free names (never replacing anything), removes the staging folder and
// checks the final paths; a finding removes them again. Blocking.
Result<std::vector<std::filesystem::path>> fmx_move_into_place(const transfer::FmContext& ctx,
                                                               const std::vector<std::string>& names,
                                                               const std::filesystem::path& staging,
                                                               const std::filesystem::path& dest);
// Logs the finished download and makes its final paths revealable; the JSON array of the paths.
std::string fmx_recv_finish(FmX& fmx, std::uint32_t id, const std::vector<std::filesystem::path>& finals);

// Forgets the download; its staging folder stays for a later resume.
void fmx_recv_cancel(FmX& fmx, std::uint32_t id);
// Removes the staging folder of `dir` and `src` with everything in it.
Result<void> fmx_discard(const transfer::FmContext& ctx, std::string_view dir, std::string_view src);

void register_fmx_receive_commands(commands::Registry& reg);

}  // namespace pontra::fmx
