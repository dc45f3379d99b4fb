#include "engine/privacy/blank.hpp"

#include <system_error>
#include <utility>

#include "engine/log/log.hpp"

namespace pontra::privacy {
namespace {

constexpr std::string_view kUnsupported = "unsupported";

}  // namespace

Result<void> linux_blanker(std::shared_ptr<BlankState>) { return fail(std::string(kUnsupported)); }

bool blank_watchdog(BlankState& state, util::Clock::time_point now) {
  if (state.ended.load()) return false;
  {
    std::lock_guard lock(state.alive_mu);
    if (now < state.alive || now - state.alive < state.period) return true;
  }
  {
    std::lock_guard lock(state.reason_mu);
    if (!state.reason) state.reason = "watchdog";
  }
  state.ended.store(true);
  return false;
}

Blanking::Blanking(Blanker blanker, const util::Clock* clock, std::chrono::nanoseconds period,
                   std::chrono::nanoseconds stop_wait)
    : blanker_(std::move(blanker)),
      clock_(clock != nullptr ? clock : &util::system_clock()),
      period_(period),
      stop_wait_(stop_wait) {}

Result<void> Blanking::set(bool on) {
  std::unique_lock lock(mu_);
  if (on) {
    const auto now = clock_->now();
    if (current_ && blank_watchdog(*current_, now)) {
      std::lock_guard alive(current_->alive_mu);
      current_->alive = now;
      return {};
    }
    auto period = std::make_shared<BlankState>();
    period->period = period_;
    period->alive = now;
    if (!blanker_) return fail(std::string(kUnsupported));
    if (auto started = blanker_(period); !started) return started;
    current_ = std::move(period);
    return {};
  }
  std::shared_ptr<BlankState> period = std::move(current_);
  current_.reset();
  lock.unlock();
  if (period) {
    period->stop_requested.store(true);
    std::unique_lock stopped(period->stopped_mu);
    period->stopped_cv.wait_for(stopped, stop_wait_, [&] { return period->stopped; });
  }
  return {};
}

std::optional<std::string> Blanking::poll() {
  std::lock_guard lock(mu_);
  if (!current_) return "off";
  const auto now = clock_->now();
  if (!blank_watchdog(*current_, now)) {
    std::optional<std::string_view> reason;
    {
      std::lock_guard r(current_->reason_mu);
      reason = current_->reason;
    }
    current_.reset();
    return std::string(reason.value_or("failed"));
  }
  std::lock_guard alive(current_->alive_mu);
  current_->alive = now;
  return std::nullopt;
}

Blanking& blanking() {
  static Blanking* slot = new Blanking;
  return *slot;
}

Result<void> blank_set(bool on) { return blanking().set(on); }
std::optional<std::string> blank_poll() { return blanking().poll(); }

Result<void> linux_wallpaper_restorer(const std::filesystem::path&) { return {}; }

Result<void> wallpaper_hide(const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return fail("brak katalogu stanu");
  std::error_code ec;
  if (std::filesystem::exists(*data_dir / kWallpaperFile, ec)) return {};
  return fail(std::string(kUnsupported));
}

void wallpaper_restore(const std::optional<std::filesystem::path>& data_dir, const WallpaperRestorer& restorer) {
  if (!data_dir) return;
  wallpaper_restore_file(*data_dir / kWallpaperFile, restorer);
}

void wallpaper_restore_file(const std::filesystem::path& state_file, const WallpaperRestorer& restorer) {
  std::error_code ec;
  if (!std::filesystem::exists(state_file, ec)) return;
  Result<void> restored;
  if (restorer) restored = restorer(state_file);
  if (!restored) {
    log::warn(kWallpaperLog, "tapeta: przywracanie: {} (sprobuje przy nastepnym starcie)", restored.error().message);
    return;
  }
  std::filesystem::remove(state_file, ec);
  log::info(kWallpaperLog, "tapeta przywrocona");
}

}  // namespace pontra::privacy
