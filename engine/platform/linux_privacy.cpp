// Privacy masking, wallpaper and blanking: built by "Privacy guards on the host".

#include "engine/platform/linux_platform.hpp"

namespace pontra::platform {

void LinuxPlatform::privacy_apply(const PrivacySettings&) {}
PrivacyView LinuxPlatform::privacy_view(std::uint32_t, std::optional<std::uint64_t>) { return {}; }
Result<void> LinuxPlatform::wallpaper_hide() { return fail(std::string(kUnsupported)); }
Result<void> LinuxPlatform::wallpaper_restore() { return fail(std::string(kUnsupported)); }
Result<void> LinuxPlatform::blank_set(bool) { return fail(std::string(kUnsupported)); }
std::string LinuxPlatform::blank_off() { return "failed"; }

}  // namespace pontra::platform
