// Privacy masking, the protected-screen counter, wallpaper and blanking: the privacy guard's operations.

#include "engine/platform/linux_platform.hpp"
#include "engine/privacy/settings.hpp"
#include "engine/privacy/state.hpp"

namespace pontra::platform {

void LinuxPlatform::privacy_apply(const PrivacySettings& settings) { privacy::set_privacy(settings); }

PrivacyView LinuxPlatform::privacy_view(std::uint32_t display, std::optional<std::uint64_t> since) {
  return privacy::privacy_display_report(display, since);
}

// The hidden wallpaper's state file is all there is on Linux: hiding answers from it, restoring removes it.
Result<void> LinuxPlatform::wallpaper_hide() { return privacy::wallpaper_hide(options_.data_dir); }

Result<void> LinuxPlatform::wallpaper_restore() {
  privacy::wallpaper_restore(options_.data_dir);
  return {};
}

namespace {

privacy::Blanking& blanking_slot(const LinuxPlatformOptions& options) {
  return options.blanking ? *options.blanking : privacy::blanking();
}

}  // namespace

Result<void> LinuxPlatform::blank_set(bool on) { return blanking_slot(options_).set(on); }

std::string LinuxPlatform::blank_off() {
  (void)blanking_slot(options_).set(false);
  return "off";
}

// The shell's protected screens and the blackout holds are the one protected-screen counter of the process.
void LinuxPlatform::blackout_hold(bool on) { privacy::screen_guard_set(on); }
bool LinuxPlatform::blackout_active() { return privacy::screen_guard_active(); }

}  // namespace pontra::platform
