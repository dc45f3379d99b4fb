#pragma once

// The shell's state of clipboard-file transfers: the last snapshot of the local clipboard's file list, the
// receives of the host's clipboard files by offer id, and the pick registry (the local files chosen in the file
// dialog or dropped on a viewer window, kept under a token until an offer or an upload takes them). The three
// locks are independent and never held together.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/protocol/blob.hpp"
#include "shell/core/fmx_state.hpp"

namespace pontra::clipx {

// One file being read for the host: the digest of bytes 0 to `next`.
using RunningHash = fmx::SegmentHash;

// A walked list of entries whose bytes can be read: the full local path of entry i at position i.
struct ClipFiles {
  std::vector<std::filesystem::path> paths;
  std::unordered_map<std::uint64_t, RunningHash> hashes;
};

// One pick: the paths as chosen or dropped, in the order received, and their walk once listed.
struct ClipPick {
  std::vector<std::filesystem::path> roots;
  std::optional<ClipFiles> files;
};

// One file of an offer being received, open until its end call.
struct ClipRecvFile {
  std::filesystem::path path;  // relative, checked safe; joined to the offer folder when used
  std::uint64_t size = 0;      // the file may never grow beyond it
  session::BlobDigest sha;     // every byte written, in order
};

// One offer being received into a folder of its own.
struct ClipRecv {
  std::filesystem::path dir;
  std::vector<std::string> tops;  // distinct first components of the items, in the order first seen
  std::unordered_map<std::uint64_t, ClipRecvFile> files;
  // Files whose digest did not match: the offer can no longer be complete.
  std::uint64_t failed = 0;
};

struct ClipX {
  std::mutex current_mutex;
  std::optional<ClipFiles> current;
  std::mutex receives_mutex;
  std::unordered_map<std::uint32_t, ClipRecv> receives;
  std::mutex picks_mutex;
  std::unordered_map<std::uint32_t, ClipPick> picks;
  // The next pick token: the first pick of a process has token 0; wraps.
  std::atomic<std::uint32_t> next_token{0};
};

// Registers `paths` as a new pick; its token.
std::uint32_t clipx_pick_paths(ClipX& clip, std::vector<std::filesystem::path> paths);
// Removes the pick of `token` and answers it; nothing when there is none. A pick is taken once.
std::optional<ClipPick> clipx_take_pick(ClipX& clip, std::uint32_t token);

}  // namespace pontra::clipx
