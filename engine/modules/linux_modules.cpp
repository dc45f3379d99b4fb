// The Linux platform's diagnostic modules.

#include "engine/modules/module.hpp"
#include "engine/platform/linux_platform.hpp"

namespace pontra::platform {

std::vector<std::string> LinuxPlatform::platform_module_ids() { return modules::platform_module_ids(); }

Result<json::Value> LinuxPlatform::run_module(const std::string& module, const json::Value& args,
                                              const ModuleCtx& ctx) {
  return modules::run_module(module, args, ctx);
}

}  // namespace pontra::platform
