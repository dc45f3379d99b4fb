// Power actions: one fixed command list per action, tried in order until one exits with status 0. No text of the
// viewer reaches a command line. Each command is bounded in time and reaped before the next one starts.

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/log/log.hpp"
#include "engine/platform/linux_platform.hpp"
#include "engine/protocol/viewer_msg.hpp"
#include "engine/util/child_process.hpp"

namespace pontra::platform {
namespace {

constexpr std::string_view kPowerTarget = "krv_core::power";

using Command = std::vector<std::string>;

std::vector<Command> power_commands(session::PowerAction action) {
  using session::PowerAction;
  switch (action) {
    case PowerAction::restart:
      return {{"systemctl", "--no-ask-password", "reboot"}};
    case PowerAction::shutdown:
      return {{"systemctl", "--no-ask-password", "poweroff"}};
    case PowerAction::sleep:
      return {{"systemctl", "--no-ask-password", "suspend"}};
    case PowerAction::hibernate:
      return {{"systemctl", "--no-ask-password", "hibernate"}};
    case PowerAction::lock:
      return {{"loginctl", "lock-session"}, {"xdg-screensaver", "lock"}};
    case PowerAction::safe_mode:
      break;
  }
  return {};
}

// Runs one command to its end, or kills it after `limit`; true when it exited with status 0.
bool run_command(const Command& argv, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  const std::string& program = argv.front();
  util::ChildSpec spec;
  spec.argv = argv;
  spec.in = util::ChildStdio::inherit;
  auto child = util::ChildProcess::start(spec);
  if (!child) {
    const auto& e = child.error();
    log::warn(kPowerTarget, "zasilanie: {} - {}", program, e.sys_errno != 0 ? std::strerror(e.sys_errno) : e.message);
    return false;
  }
  const auto started = std::chrono::steady_clock::now();
  auto status = child->try_wait();
  while (!status && std::chrono::steady_clock::now() - started < limit) {
    std::this_thread::sleep_for(poll);
    status = child->try_wait();
  }
  // -1: the state could not be read (someone else reaped the child); it counts as no answer.
  if (status && *status != -1) {
    if (*status == 0) return true;
    log::warn(kPowerTarget, "zasilanie: {} zakonczone: {}", program, util::wait_status_text(*status));
    return false;
  }
  child->kill();
  log::warn(kPowerTarget, "zasilanie: {} bez odpowiedzi", program);
  return false;
}

}  // namespace

Result<void> LinuxPlatform::run_power_action(session::PowerAction action) {
  const auto commands = power_commands(action);
  if (commands.empty()) return fail(std::string(kUnsupported));
  for (const auto& command : commands) {
    if (run_command(command, options_.power_command_limit, options_.power_poll)) return {};
  }
  return fail("failed");
}

}  // namespace pontra::platform
