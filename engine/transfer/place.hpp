#pragma once

// Placing a viewer's offer once every file has arrived verified in its staging folder: on the host clipboard, or
// moved into the desktop, downloads or documents folder, and reported to the journal, the shell and the viewer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/protocol/file_entry.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/transfer/clip_shared.hpp"
#include "engine/transfer/fm_ops.hpp"
#include "engine/util/result.hpp"

namespace pontra::transfer {

// What the receiving and placing tasks need besides the session's clipboard state.
struct ClipReceiveEnv {
  rt::BlockingPool* pool = nullptr;  // file work and platform calls
  // Protection tests of the destinations, and the file-system fault seam of the tests.
  FmContext fm;
  // A held system-action count for an offer being checked; null while privacy mode is on or being switched on.
  // Unset: always granted.
  std::function<std::shared_ptr<void>()> system_action;
  // The temporary folder of the staging folders; unset: TMPDIR, else /tmp.
  std::optional<std::filesystem::path> tmp;
};

// The items an offer places: `folder` joined with each distinct first component of the entries' paths, in the
// order of first appearance. Entries whose path fails the relative-path check are left out.
std::vector<std::filesystem::path> top_level_items(const std::vector<session::FileEntry>& entries,
                                                   const std::filesystem::path& folder);

// Moves the top-level items into `folder` under free names and removes the staging folder; the final paths. The
// planned targets and everything staged below them pass the protection tests first ("protected", "autostart"),
// so that a refusal moves nothing. I/O failures give the file manager's codes.
Result<std::vector<std::filesystem::path>> offer_copy_into_dest(const FmContext& ctx,
                                                                const std::vector<std::filesystem::path>& items,
                                                                const std::filesystem::path& folder,
                                                                const std::filesystem::path& staging);

// Places offer `id` (already out of the incoming map) and reports it: "done", or "error" with "files_cancel"
// "dest_clipboard" when the destination failed and the files went to the clipboard instead, or "write_error" when
// the clipboard could not take them either (the files stay in staging).
rt::Awaitable<void> clip_offer_finish(std::shared_ptr<ClipShared> clip, ClipReceiveEnv env, std::uint32_t id,
                                      IncomingOffer offer);

}  // namespace pontra::transfer
