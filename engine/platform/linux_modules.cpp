// Diagnostic modules: built by "Diagnostic module framework".

#include "engine/platform/linux_platform.hpp"

namespace pontra::platform {

std::vector<std::string> LinuxPlatform::travok_caps() { return {}; }
Result<json::Value> LinuxPlatform::run_module(const std::string&, const json::Value&, const ModuleCtx&) {
  return fail(std::string(kUnsupported));
}

}  // namespace pontra::platform
