#include "shell/commands/constants.hpp"

#include <string>

#include "shell/core/dispatch.hpp"

namespace pontra::commands {
namespace {

// Constant commands read nothing from the call, so any payload, a raw body included, gets the same answer.
void constant(Registry& reg, std::initializer_list<std::string_view> names, const Answer& answer) {
  for (std::string_view name : names) {
    reg.sync(name, [answer](Call&) { return answer; });
  }
}

}  // namespace

void register_constant_commands(Registry& reg) {
  constant(reg,
           {"demo_storage_probe", "installed_app", "test_instance", "demo_input", "demo_retry", "demo_trust",
            "passkey_available"},
           Answer::boolean(false));
  constant(reg, {"demo_view", "demo_module", "demo_report", "demo_open"}, Answer::null());
  constant(reg, {"ax_prompt", "admin_group"}, Answer::boolean(true));
  constant(reg, {"open_bitlocker_panel"}, Answer::error("unsupported"));
  // No code path of this program on this platform runs the host as a system service.
  constant(reg, {"host_in_service"}, Answer::boolean(false));

  // Only the demonstration pages raise a mock incoming request; the real program refuses it once its arguments
  // have been read like any other command's.
  reg.sync("mock_incoming", [](Call& c) -> Answer {
    auto p = c.obtain(st, key<std::string>("fromId"), key<std::string>("fromName"));
    if (!p) return p.error();
    return Answer::error("err.mock_only");
  });
}

}  // namespace pontra::commands
