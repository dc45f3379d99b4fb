#pragma once

// The shell's state of clipboard-file transfers. Here: the pick registry, the local files chosen in the file dialog
// or dropped on a viewer window, kept under a token until an upload takes them.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace pontra::clipx {

// One pick: the paths as chosen or dropped, in the order received, not yet walked.
struct ClipPick {
  std::vector<std::filesystem::path> roots;
};

struct ClipX {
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
