#pragma once

// The wallpaper hidden on behalf of several sessions at once: hidden by the first session that asks and restored
// only when the last one lets go. One process-wide table counts the sessions per platform object.

#include <memory>
#include <mutex>

#include "engine/platform/platform.hpp"
#include "engine/util/result.hpp"

namespace pontra::session {

// Counts one more session that wants the wallpaper hidden; only the first one calls the platform. A refused hide
// adds no entry. Blocks while the platform changes the desktop: run it on the blocking pool.
Result<void> wallpaper_hide_shared(platform::Platform& platform);
// Counts one session less; the last one restores the wallpaper. Without an entry nothing happens.
void wallpaper_restore_shared(platform::Platform& platform);
// How many sessions hold the wallpaper hidden on `platform` now.
unsigned wallpaper_shared_count(const platform::Platform& platform);

// One session's share of the hidden wallpaper: at most one count at a time, given back when it goes, so that a
// session that ends on any path restores what it hid. Safe to use from the blocking pool.
class WallpaperShare {
 public:
  explicit WallpaperShare(std::shared_ptr<platform::Platform> platform) : platform_(std::move(platform)) {}
  ~WallpaperShare() { restore(); }
  WallpaperShare(const WallpaperShare&) = delete;
  WallpaperShare& operator=(const WallpaperShare&) = delete;

  // Takes the share unless it is held already.
  Result<void> hide();
  // Gives the share back when it is held.
  void restore();
  bool held() const {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  std::shared_ptr<platform::Platform> platform_;
  mutable std::mutex mu_;
  bool held_ = false;
};

}  // namespace pontra::session
