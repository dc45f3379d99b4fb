#include "shell/core/clipx_state.hpp"

#include <utility>

namespace pontra::clipx {

std::uint32_t clipx_pick_paths(ClipX& clip, std::vector<std::filesystem::path> paths) {
  const std::uint32_t token = clip.next_token.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(clip.picks_mutex);
  clip.picks.insert_or_assign(token, ClipPick{std::move(paths), std::nullopt});
  return token;
}

std::optional<ClipPick> clipx_take_pick(ClipX& clip, std::uint32_t token) {
  std::lock_guard lock(clip.picks_mutex);
  auto found = clip.picks.find(token);
  if (found == clip.picks.end()) return std::nullopt;
  ClipPick pick = std::move(found->second);
  clip.picks.erase(found);
  return pick;
}

}  // namespace pontra::clipx
