#pragma once

// A remote file-manager download: the requested file or folder collected on the blocking pool, its list sent on
// "control" ("fm_part" batches, then "fm_files"), every file the viewer does not hold whole sent from the viewer's
// offset as one "fm" blob on "clip-bin", and "fm_done" or "fm_err" at the end.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "engine/rt/runtime_fwd.hpp"
#include "engine/transfer/clip_shared.hpp"
#include "engine/transfer/place.hpp"

namespace pontra::transfer {

// Runs the download of `path` (resolved already) for request `id`; `have` maps a relative path to the bytes the
// viewer holds. Sources open without following a link and must be regular files; at most the listed size is
// read, and a file that shrank ends the download with "changed". The download's cancel flag is registered under
// its xid while it runs.
rt::Awaitable<void> fm_download_task(std::shared_ptr<ClipShared> clip, ClipReceiveEnv env, std::uint32_t id,
                                     std::filesystem::path path, std::map<std::string, std::uint64_t> have);

// Removes download `xid` from the running downloads; `state` comes back unchanged.
std::string fm_download_unregister(ClipShared& clip, std::uint32_t xid, std::string state);

}  // namespace pontra::transfer
