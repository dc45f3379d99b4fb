// Power actions: built by "Power actions".

#include "engine/platform/linux_platform.hpp"

namespace pontra::platform {

Result<void> LinuxPlatform::run_power_action(session::PowerAction) { return fail(std::string(kUnsupported)); }

}  // namespace pontra::platform
