#pragma once

// The host's receiving side of the viewer's files and pictures: the checks and staging of a "files_offer", and the
// one reader of "clip-bin" that writes offered files into their staging folder, buffers clipboard pictures, checks
// the size and SHA-256 of every blob and hands a complete offer to its placing.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/rt/runtime_fwd.hpp"
#include "engine/protocol/peer_channel.hpp"
#include "engine/protocol/blob.hpp"
#include "engine/protocol/file_entry.hpp"
#include "engine/transfer/clip_shared.hpp"
#include "engine/transfer/place.hpp"
#include "engine/util/result.hpp"

namespace pontra::transfer {

inline constexpr std::size_t kIncomingOffersMax = 16;            // offers of one session being received

// Checks offer `id` in a fixed order, stages it and asks the viewer for its files ("files_get"); an offer of
// folders only is placed at once. A refusal sends "files_cancel" with its reason and leaves no staging folder.
rt::Awaitable<void> clip_offer_receive(std::shared_ptr<ClipShared> clip, ClipReceiveEnv env, std::uint32_t id,
                                       std::optional<std::string> dest, std::vector<session::FileEntry> files);

// Empties and re-creates the staging folder (0777 less umask) with the offer's folders, never through a link.
// `fault` step "mkdir" (the staging folder).
Result<std::filesystem::path> offer_staging_prepare(const std::filesystem::path& staging,
                                                    const std::vector<session::FileEntry>& files,
                                                    const FsFault& fault = {});

// Where the bytes of the current blob go; a picture's bytes are kept by the blob receiver itself.
struct BlobSink {
  enum class Kind : std::uint8_t { refused, memory, file, fm };
  Kind kind = Kind::refused;
  int fd = -1;                  // file and fm: the open file
  std::filesystem::path path;  // file and fm: its path
};

// The target of a "file" or "image" blob: a staged file of a known offer entry (opened under the staging folder
// without following links, created and truncated, 0666 less umask), a buffer for a clipboard picture of at most
// 32 MiB, or refused.
BlobSink clip_blob_sink(ClipShared& clip, std::string_view kind, std::uint64_t size, std::optional<std::uint32_t> offer,
                        std::optional<std::uint32_t> item);
// Releases an unfinished blob's target: a staged file is closed and deleted, a file-manager file only closed.
void clip_blob_discard(BlobSink& sink);

// Reads "clip-bin" until it closes: headers, pieces and ends strictly in order.
rt::Awaitable<void> clip_bin_receive_task(std::shared_ptr<ClipShared> clip, ClipReceiveEnv env,
                                          std::shared_ptr<session::PeerChannel> channel);

// At the session's end: the offers still being received are dropped and their staging folders removed.
void clip_incoming_clear(ClipShared& clip);

// --- File-manager uploads on "clip-bin" ---

// The target of an "fm" blob; refused while the file manager takes no uploads.
BlobSink fm_upload_open(ClipShared& clip, std::uint64_t size, std::optional<std::uint32_t> offer,
                        std::optional<std::uint32_t> item, std::optional<std::uint64_t> at);
// Adds received bytes to upload `xid`; false when there is no such upload.
bool fm_progress_send(ClipShared& clip, std::uint32_t xid, std::uint64_t bytes);
// Gives up upload `xid` after a failed write with the file manager's code.
rt::Awaitable<void> fm_upload_fail(std::shared_ptr<ClipShared> clip, std::uint32_t xid, std::string code);

}  // namespace pontra::transfer
