// The Linux platform's system overview.

#include "engine/diag/overview.hpp"
#include "engine/platform/linux_platform.hpp"

namespace pontra::platform {

json::Value LinuxPlatform::diag_report() { return diag::diag_report(); }

}  // namespace pontra::platform
