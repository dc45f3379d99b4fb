#pragma once

// The diagnostic modules' entry and the pieces every module shares. A module is a blocking function of its JSON
// arguments and a `ModuleCtx` that answers a report (a JSON object) or an error code, a short text sent to the
// viewer as it is: "bad_args", "unsupported", "os_unsupported", "unknown_module", "cancelled", "timeout", ...

#include <cstddef>
#include <string>
#include <vector>

#include "engine/platform/platform.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"

namespace pontra::modules {

using platform::ModuleCtx;
using Report = Result<json::Value>;

// The most bytes a system module's report may take as compact JSON text.
inline constexpr std::size_t kResultBudget = 61'440;

// Runs the module `id` to its end on the calling thread. A report object gets "module" (the id as given),
// "schema" 1 and "at" (Unix seconds of the context's clock, 0 before 1970) in place of any keys of those names.
Report run_module(const std::string& id, const json::Value& args, const ModuleCtx& ctx);

// Sets "module", "schema" and "at" on a report object, replacing keys of those names; other values pass unchanged.
json::Value stamp_report(json::Value report, const std::string& id, const util::Clock& clock);

// The module ids this platform runs, in the order the viewer shows them.
std::vector<std::string> platform_module_ids();

// "cancelled" when the cancel flag is set (looked at first), else "timeout" once the clock reaches the deadline.
Result<void> check_cancel(const ModuleCtx& ctx);

// Whether `v` as compact JSON fits the `budget` bytes left; when it does, its length is taken off the budget.
bool fits_text_budget(std::size_t& budget, const json::Value& v);

// The length of `v` as the session writes it: compact JSON, keys sorted.
std::size_t json_size(const json::Value& v);

}  // namespace pontra::modules
