#pragma once

// What the remote file manager sends and records: its replies on "control" (one JSON object each, keys sorted),
// long lists cut into "fm_part" batches, the records of its transfers and operations for the session journal, and
// its application events.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/protocol/file_entry.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/transfer/clip_shared.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::transfer {

inline constexpr std::string_view kFmXferLogTarget = "krv_core::clipsession::fmxfer";
inline constexpr std::string_view kFmSessionLogTarget = "krv_core::session::fmsession";

// File-manager transfer and event ids sit above the clipboard's: 2^30 plus a take of the id counter.
inline constexpr std::uint32_t kFmIdOffset = 1'073'741'824;
// A batch of a long list stays below this many bytes of element text plus one per element.
inline constexpr std::size_t kFmPartBytes = 49'153;

// 2^30 plus the next value of the session's id counter (wrapping).
std::uint32_t fm_take_xid(ClipShared& clip);

// {"dir","i","path","size"}: a `FileEntry` inside a reply.
json::Value fm_entry_value(const session::FileEntry& e);
json::Value fm_entries_value(const std::vector<session::FileEntry>& entries);

// Sends `value` on "control" as one text (keys sorted); no channel or a failed send loses it silently.
rt::Awaitable<void> fm_send_json(ClipShared& clip, json::Value value);
// {"t":"fm_err","id","code"}.
rt::Awaitable<void> fm_send_error(ClipShared& clip, std::uint32_t id, std::string code);
inline rt::Awaitable<void> fm_reply_error(ClipShared& clip, std::uint32_t id, std::string code) {
  return fm_send_error(clip, id, std::move(code));
}
// Takes the list under `key` out of `message` and sends it in order: "fm_part" {id, key: batch} while a batch
// would reach 49,153 bytes (each element's compact text plus 1; a single larger element travels alone), then the
// message with the last batch.
rt::Awaitable<void> fm_send_list_parts(ClipShared& clip, json::Value message, std::string key);

// One state of a file-manager transfer: the journal record (not for "progress") {dir, done, files, id, path,
// state, total, via: "fm"} and the host event. Only "start" lists the regular files as [path, size].
void fm_transfer_record(ClipShared& clip, std::uint32_t id, std::string_view dir,
                        const std::vector<session::FileEntry>& files, std::string_view state, std::string_view path,
                        std::uint64_t done, std::uint64_t total);
// Appends a file-manager operation record; an object gains "op" and "via": "fm".
void fm_record_op(ClipShared& clip, std::string_view op, json::Value value);
// The application event of an operation: a fresh id, direction "from_host" for "browse" and "to_host" otherwise.
void fm_op_event(ClipShared& clip, std::string_view op, std::vector<std::string> paths);
// The "browse" event of the session's first successful listing; later listings raise none.
void fm_first_browse_event(ClipShared& clip, const std::string& path);

// An object with its members in byte order of their names (the last of equal names kept).
json::Value fm_sorted(json::Object members);

}  // namespace pontra::transfer
