#pragma once

// Remote file-manager uploads and the cancel of any file-manager transfer: the start of an upload into its staging
// folder, the progress, verified ends and failures of its blobs on "clip-bin", the placing of the finished items
// into the target folder under free names, and the cancel by xid or by request. An upload leaves the running
// uploads exactly once, and whoever takes it out reports its end. Its staging folder outlives a failure or a
// cancel, so that the same list into the same folder resumes. The opening of a blob's target (`fm_upload_open`)
// sits with the reader of "clip-bin" (receive.hpp).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/protocol/blob.hpp"
#include "engine/protocol/file_entry.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/transfer/clip_shared.hpp"
#include "engine/transfer/place.hpp"
#include "engine/util/result.hpp"

namespace pontra::transfer {

inline constexpr std::size_t kFmUploadMaxEntries = 10'000;
inline constexpr std::uint64_t kFmUploadMaxBytes = 107'374'182'400;  // 100 GiB; exactly this much passes
// The names of "fm_done": taken while their bytes plus 8 each stay within this.
inline constexpr std::size_t kFmDoneNameBytes = 49'152;

// The total size of an upload list: "bad_offer" (no entry or more than 10,000), "bad_path" (an index out of place
// or a path that is not a clean relative path), "too_large" (above 100 GiB).
Result<std::uint64_t> fm_offer_check(const std::vector<session::FileEntry>& entries);

// Starts upload request `id` into `folder` (resolved, write consent given): checks, stages on the blocking pool
// and answers "fm_ready" {have, id, xid}, or "fm_err". An upload with nothing left to receive is finished at once.
rt::Awaitable<void> fm_upload_start(std::shared_ptr<ClipShared> clip, ClipReceiveEnv env, std::uint32_t id,
                                    std::filesystem::path folder, std::vector<session::FileEntry> entries);

// Places the finished items of upload `xid` (already out of the running uploads) and answers "fm_done".
rt::Awaitable<void> fm_upload_finish(std::shared_ptr<ClipShared> clip, ClipReceiveEnv env, std::uint32_t xid,
                                     FmUpload upload);

// The end of an "fm" blob on "clip-bin" whose file is closed: a verified one advances its upload (the last one
// finishes it), a refused or mismatching one fails it ("bad_offset", "no_permission", "checksum"; a mismatching
// file is cut back to where this blob started).
rt::Awaitable<void> fm_blob_end(std::shared_ptr<ClipShared> clip, ClipReceiveEnv env, session::ClosedBlob closed,
                                std::filesystem::path file, bool opened);

// Cancels download or upload `xid`; with a code the viewer gets "fm_err" with it. True when either had the xid.
rt::Awaitable<bool> fm_transfer_cancel(ClipShared& clip, std::uint32_t xid, std::optional<std::string> code);

// The xids of the running downloads and uploads of request `id`.
std::vector<std::uint32_t> fm_request_downloads(ClipShared& clip, std::uint32_t id);
std::vector<std::uint32_t> fm_request_uploads(ClipShared& clip, std::uint32_t id);
// "fm_cancel": every transfer of request `id`, downloads first, without a message to the viewer.
rt::Awaitable<void> fm_request_cancel(ClipShared& clip, std::uint32_t id);

}  // namespace pontra::transfer
