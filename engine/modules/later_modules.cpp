#include "engine/modules/later_modules.hpp"

namespace pontra::modules {
namespace {

Unexpected<Error> unsupported() { return fail(std::string(platform::kUnsupported)); }

}  // namespace

Report startup_list(const ModuleCtx&) { return unsupported(); }
Report updates_list(const ModuleCtx&) { return unsupported(); }
Report devices_list(const ModuleCtx&) { return unsupported(); }
Report device_action(const std::string&, const json::Value&, const ModuleCtx&) { return unsupported(); }
Report services_list(const ModuleCtx&) { return unsupported(); }
Result<std::string> service_action(const std::string&, const json::Value&) { return unsupported(); }
Report fenwax_run(const json::Value&, const ModuleCtx&) { return unsupported(); }

}  // namespace pontra::modules
