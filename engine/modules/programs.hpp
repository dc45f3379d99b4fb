#pragma once

// The "programs" module: the installed packages, from dpkg-query or else rpm.

#include "engine/modules/module.hpp"
#include "engine/modules/runners.hpp"

namespace pontra::modules {

Report programs_list(const ModuleCtx& ctx, const RunnerLimits& limits = {});

// "open_folder" and "uninstall": nothing to do on this platform.
Report program_action(const json::Value& args, const ModuleCtx& ctx);

}  // namespace pontra::modules
