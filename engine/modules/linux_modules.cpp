// The Linux platform's diagnostic modules.

#include "engine/modules/generic.hpp"
#include "engine/modules/module.hpp"
#include "engine/platform/linux_platform.hpp"

namespace pontra::platform {

std::vector<std::string> LinuxPlatform::platform_module_ids() { return modules::platform_module_ids(); }

bool LinuxPlatform::module_action_offered(const std::string& module, const std::string& action) {
  return !modules::generic_action_unsupported(module, action);
}

Result<json::Value> LinuxPlatform::run_module(const std::string& module, const json::Value& args,
                                              const ModuleCtx& ctx) {
  return modules::run_module(module, args, ctx);
}

}  // namespace pontra::platform
