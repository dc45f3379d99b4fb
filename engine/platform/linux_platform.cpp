#include "engine/platform/linux_platform.hpp"

#include <utility>

#include "engine/platform/dbus.hpp"
#include "engine/privacy/atspi.hpp"

namespace pontra::platform {

LinuxPlatform::LinuxPlatform(LinuxPlatformOptions options) : options_(std::move(options)) {
  if (!options_.last_remote_input) options_.last_remote_input = std::make_shared<std::atomic<std::uint64_t>>(0);
  if (options_.clock == nullptr) options_.clock = &util::system_clock();
  // The privacy watcher masks the password field that holds the focus on the accessibility bus.
  if (!options_.masking.watch.field) options_.masking.watch.field = [] { return privacy::atspi_get_extents(); };
}

LinuxPlatform::~LinuxPlatform() = default;

GDBusConnection* LinuxPlatform::session_bus() {
  std::call_once(session_bus_once_, [this] {
    const auto address = options_.session_bus ? options_.session_bus : standard_session_bus_address();
    if (!address) return;
    auto conn = dbus_connect(*address, options_.bus_timeout);
    if (conn) session_bus_ = std::make_unique<DbusConnection>(std::move(conn));
  });
  return session_bus_ ? session_bus_->get() : nullptr;
}

}  // namespace pontra::platform
