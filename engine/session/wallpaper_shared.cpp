#include "engine/session/wallpaper_shared.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace pontra::session {
namespace {

struct Entry {
  const platform::Platform* platform = nullptr;
  unsigned count = 0;
};

// Held across the platform calls, so that a hide and a restore of one platform never overlap.
std::mutex& table_mu() {
  static std::mutex mu;
  return mu;
}

std::vector<Entry>& table() {
  static std::vector<Entry> entries;
  return entries;
}

std::vector<Entry>::iterator find(const platform::Platform& platform) {
  auto& t = table();
  return std::find_if(t.begin(), t.end(), [&](const Entry& e) { return e.platform == &platform; });
}

}  // namespace

Result<void> wallpaper_hide_shared(platform::Platform& platform) {
  std::lock_guard lock(table_mu());
  if (auto it = find(platform); it != table().end()) {
    ++it->count;
    return {};
  }
  auto hidden = platform.wallpaper_hide();
  if (!hidden) return hidden;
  table().push_back(Entry{&platform, 1});
  return {};
}

void wallpaper_restore_shared(platform::Platform& platform) {
  std::lock_guard lock(table_mu());
  auto it = find(platform);
  if (it == table().end()) return;
  if (--it->count > 0) return;
  table().erase(it);
  (void)platform.wallpaper_restore();
}

unsigned wallpaper_shared_count(const platform::Platform& platform) {
  std::lock_guard lock(table_mu());
  auto it = find(platform);
  return it == table().end() ? 0 : it->count;
}

Result<void> WallpaperShare::hide() {
  std::lock_guard lock(mu_);
  if (held_) return {};
  auto hidden = wallpaper_hide_shared(*platform_);
  if (hidden) held_ = true;
  return hidden;
}

void WallpaperShare::restore() {
  std::lock_guard lock(mu_);
  if (!std::exchange(held_, false)) return;
  wallpaper_restore_shared(*platform_);
}

}  // namespace pontra::session
