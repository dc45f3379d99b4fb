// Remote console and the system overview: built by "Remote console".

#include "engine/platform/linux_platform.hpp"

namespace pontra::platform {

json::Value LinuxPlatform::diag_report() { return json::Value::object(); }
std::vector<ConsoleShell> LinuxPlatform::console_shells() { return {}; }
Result<void> LinuxPlatform::console_window(const std::string&) { return fail(std::string(kUnsupported)); }
Result<ConsoleResult> LinuxPlatform::console_run(const ConsoleRequest&, ConsoleOutput,
                                                 std::shared_ptr<std::atomic<bool>>) {
  return fail(std::string(kUnsupported));
}

}  // namespace pontra::platform
