// The smaller desktop operations: the desktop kind, the elevation test, named places, closing a window, the
// locked-screen check, the hibernation probe, the screen saver and sleep inhibition, and the capped pipe reader.

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "engine/capture/session_type.hpp"
#include "engine/capture/x11_windows.hpp"
#include "engine/platform/dbus.hpp"
#include "engine/platform/inhibit.hpp"
#include "engine/platform/linux_platform.hpp"
#include "engine/platform/own_thread.hpp"

namespace pontra::platform {
namespace {

constexpr auto kActivationLimit = std::chrono::milliseconds(400);

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  std::array<char, 16384> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      entry.pw_dir == nullptr || *entry.pw_dir == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(entry.pw_dir);
}

std::uint64_t unix_ms(util::Clock::wall_time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

bool ScreenLockCache::get(util::Clock::time_point now, const std::function<bool()>& query) {
  std::lock_guard lock(mu_);
  if (checked_ && now - *checked_ < kMaxAge) return answer_;
  answer_ = query();
  checked_ = now;
  return answer_;
}

std::string LinuxPlatform::backend_name() { return capture::is_wayland() ? "portal" : "x11"; }

bool LinuxPlatform::is_elevated() { return ::geteuid() == 0; }

std::optional<std::filesystem::path> LinuxPlatform::named_place_dir(std::string_view place) {
  static constexpr std::pair<std::string_view, std::string_view> kXdgPlaces[] = {
      {"desktop", "DESKTOP"}, {"downloads", "DOWNLOAD"}, {"documents", "DOCUMENTS"}};
  const auto home = home_dir();
  if (!home) return std::nullopt;
  if (place == "home") return home;
  for (const auto& [name, key] : kXdgPlaces) {
    if (place == name) return xdg_user_dir(key, *home, xdg_config_home(*home));
  }
  return std::nullopt;
}

bool LinuxPlatform::close_window(std::uint64_t window) {
  if (capture::is_wayland()) return false;
  // X11 window ids have 32 bits; a larger id cut down would name some other window.
  if (window > 0xFFFFFFFFu) return false;
  if (!capture::x11_activate_window(x11(), static_cast<std::uint32_t>(window), kActivationLimit)) return false;
  options_.last_remote_input->store(unix_ms(options_.clock->wall()));
  inject(0, capture::Key{"KeyW", {"Control"}, true});
  inject(0, capture::Key{"KeyW", {"Control"}, false});
  return true;
}

std::optional<std::string> LinuxPlatform::screen_locked() {
  const bool locked = lock_cache_.get(options_.clock->now(), [this] {
    return on_own_thread([this] { return screensaver_active(session_bus(), options_.bus_timeout); }, false);
  });
  if (!locked) return std::nullopt;
  return "locked";
}

void LinuxPlatform::simulate_user_activity() {
  on_own_thread([this] { platform::simulate_user_activity(session_bus(), options_.bus_timeout); });
}

bool LinuxPlatform::hibernate_supported() {
  const std::string system_bus = options_.system_bus.value_or(standard_system_bus_address());
  const auto answer =
      on_own_thread([&] { return can_hibernate(system_bus, options_.bus_timeout); }, std::optional<std::string>());
  return answer == "yes";
}

void LinuxPlatform::inhibit_sleep(bool on) {
  const std::string system_bus = options_.system_bus.value_or(standard_system_bus_address());
  on_own_thread([&] {
    platform::inhibit_sleep(
        process_inhibit_state(), [this] { return session_bus(); }, system_bus, options_.bus_timeout, on);
  });
}

}  // namespace pontra::platform
