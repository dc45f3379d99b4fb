#pragma once

// The modules that later work fills in. Until then each answers "unsupported", so a viewer asking for one gets a
// clear answer and the dispatcher's table is complete.

#include <string>

#include "engine/modules/module.hpp"

namespace pontra::modules {

Report startup_list(const ModuleCtx& ctx);
Report updates_list(const ModuleCtx& ctx);
Report devices_list(const ModuleCtx& ctx);
Report device_action(const std::string& action, const json::Value& args, const ModuleCtx& ctx);
Report services_list(const ModuleCtx& ctx);
// On success the label of what was done; the dispatcher answers "unsupported" in its place.
Result<std::string> service_action(const std::string& action, const json::Value& args);
Report fenwax_run(const json::Value& args, const ModuleCtx& ctx);

}  // namespace pontra::modules
