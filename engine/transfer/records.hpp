#pragma once

// The reports of every clipboard and file-manager transfer (journal record, host event, the viewer's "xfer"),
// cancellation by id, and the bookkeeping of resumed and batched file-manager transfers.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/protocol/file_entry.hpp"
#include "engine/protocol/host_msg.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/transfer/clip_shared.hpp"

namespace pontra::transfer {

// The record of one state of a transfer: {"dir","done","files","id","state","total"}; `files` as [path, size].
json::Value transfer_record(std::uint32_t id, std::string_view dir, std::string_view state,
                            const std::vector<std::pair<std::string, std::uint64_t>>& files, std::uint64_t done,
                            std::uint64_t total);

// Reports one state of a clipboard transfer: the journal (not for "progress"), the host event and the viewer's
// "xfer". Only "start" lists the files (regular files only).
rt::Awaitable<void> clip_offer_items(ClipShared& clip, std::uint32_t id, std::string dir, std::string state,
                                     std::vector<session::FileEntry> files, std::uint64_t done, std::uint64_t total);

// Sends a message on the control channel; no channel or a failed send loses it silently.
rt::Awaitable<void> clip_send_status(ClipShared& clip, session::HostMsg msg);

// Cancels transfer `id`: a file-manager transfer (only that), the cancel flag of a host offer, and an incoming offer
// (its staging folder removed, a "cancelled" report with the bytes received).
rt::Awaitable<void> clip_transfer_cancel(ClipShared& clip, std::uint32_t id, std::optional<std::string> reason);
// As the cancel, then "files_cancel" {id, reason} to the viewer unless the file manager held the id.
rt::Awaitable<void> clip_offer_abort(ClipShared& clip, std::uint32_t id, std::string reason);

// Removes a folder tree without following any link at or below it; errors are ignored.
void remove_tree_nofollow(const std::filesystem::path& path);

// Where a resumed download starts in each entry: what the viewer holds of exactly that path, at most the size.
std::vector<std::uint64_t> download_resume_offsets(const std::vector<session::FileEntry>& files,
                                                   const std::map<std::string, std::uint64_t>& have);
// What a staged upload already holds of each entry: the existing length when not above the announced size.
std::vector<std::uint64_t> upload_have_offsets(const std::vector<session::FileEntry>& files,
                                               const std::filesystem::path& folder);

inline constexpr std::size_t kPendingUploadIds = 8;
inline constexpr std::size_t kPendingUploadEntries = 10'000;
inline constexpr std::uint64_t kPendingUploadBytes = 8'388'608;

// Adds a "fm_put_part" batch to request `id`'s list (the caller holds the lists' lock). A ninth id is dropped; a
// batch past 10,000 entries or 8 MiB accounted (path bytes + 32 each), or with a bad path, poisons the list with the
// marker entry.
void pending_upload_add(std::map<std::uint32_t, PendingUpload>& lists, std::uint32_t id,
                        const std::vector<session::FileEntry>& part);

// Takes request `id`'s pending list and appends `more`; only `more` when nothing was pending.
std::vector<session::FileEntry> fm_transfer_take(ClipShared& clip, std::uint32_t id,
                                                 std::vector<session::FileEntry> more);

}  // namespace pontra::transfer
