#pragma once

// Blanking of the host's screen during privacy mode, kept alive by the engine and ended by a watchdog when the
// engine falls silent; and the hidden wallpaper's state file, which lets a wallpaper be restored even after a
// crash. The platform's blanker and restorer do the work; on Linux neither can be done.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/util/clock.hpp"
#include "engine/util/result.hpp"

namespace pontra::privacy {

inline constexpr std::string_view kWallpaperFile = "wallpaper.json";
inline constexpr std::string_view kWallpaperLog = "krv_core::wallpaper";

// One blanking period, shared with the platform's blanker.
struct BlankState {
  std::chrono::nanoseconds period = std::chrono::seconds(8);
  std::mutex reason_mu;
  std::optional<std::string_view> reason;
  std::mutex alive_mu;
  util::Clock::time_point alive;
  std::mutex stopped_mu;
  std::condition_variable stopped_cv;
  bool stopped = false;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> ended{false};
};

// Receives a new period and starts blanking: success or the error text.
using Blanker = std::function<Result<void>(std::shared_ptr<BlankState> period)>;

// The Linux blanker: "unsupported".
Result<void> linux_blanker(std::shared_ptr<BlankState> period);

// Whether the period is alive; ends it with "watchdog" when nothing renewed it for a whole period.
bool blank_watchdog(BlankState& state, util::Clock::time_point now);

// The blanking slot: at most one period at a time.
class Blanking {
 public:
  explicit Blanking(Blanker blanker = linux_blanker, const util::Clock* clock = &util::system_clock(),
                    std::chrono::nanoseconds period = std::chrono::seconds(8),
                    std::chrono::nanoseconds stop_wait = std::chrono::seconds(2));
  // On starts or renews a period; off ends it and waits up to the stop wait for the blanker to confirm.
  Result<void> set(bool on);
  // Nothing while a period is alive (which renews it); "off", or why the period ended ("watchdog", "failed").
  std::optional<std::string> poll();

 private:
  Blanker blanker_;
  const util::Clock* clock_;
  std::chrono::nanoseconds period_;
  std::chrono::nanoseconds stop_wait_;
  std::mutex mu_;
  std::shared_ptr<BlankState> current_;
};

// The process's blanking slot with the Linux blanker.
Blanking& blanking();
Result<void> blank_set(bool on);
std::optional<std::string> blank_poll();

// Restores the wallpaper a state file records; answers success or an error text.
using WallpaperRestorer = std::function<Result<void>(const std::filesystem::path& state_file)>;
// The Linux restorer: nothing to do.
Result<void> linux_wallpaper_restorer(const std::filesystem::path& state_file);

// "brak katalogu stanu" without a data directory; success when a hidden wallpaper is recorded; else
// "unsupported".
Result<void> wallpaper_hide(const std::optional<std::filesystem::path>& data_dir);
// Restores a wallpaper the data directory's state file records, and removes the file once that worked.
void wallpaper_restore(const std::optional<std::filesystem::path>& data_dir,
                       const WallpaperRestorer& restorer = linux_wallpaper_restorer);
void wallpaper_restore_file(const std::filesystem::path& state_file, const WallpaperRestorer& restorer);

}  // namespace pontra::privacy
