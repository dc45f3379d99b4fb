#pragma once

// The dispatcher of the seven system modules, the cap on their reports, and the two helpers their bodies share.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "engine/modules/module.hpp"

namespace pontra::modules {

// In the order `platform_module_ids` offers them ("updates" is not offered).
inline constexpr std::array<std::string_view, 7> kGenericModules = {"processes", "services", "programs", "events",
                                                                    "startup",   "updates",  "devices"};

bool is_generic_module(std::string_view id);

// Whether `action` of the system module `id` is a change this computer cannot make at all (its run answers
// "unsupported" whatever the arguments).
bool generic_action_unsupported(std::string_view id, std::string_view action);

// Reports the first progress step, runs the module's list or action, then reports 100 "done" and caps the report
// at `kResultBudget`. Errors come back unchanged and without the "done" step.
Report run_generic_module(const std::string& id, const json::Value& args, const ModuleCtx& ctx);

// Adds "count" and "truncated" to a report with an "items" list and cuts "items" (then "pending") until the report
// fits `budget` bytes; a report with a "results" list instead has that list cut. Anything else passes unchanged.
json::Value fit_module_result(json::Value report, std::size_t budget);

// Keeps the longest prefix of the list under `key` with which the whole report fits `budget` bytes.
void trim_array_to_budget(json::Value& report, std::string_view key, std::size_t budget);

// White-space runs as one blank, the ends trimmed, other control characters dropped, at most `n` characters.
std::string truncate_chars(std::string_view text, std::size_t n);

// {"verdict": "ok", "action": action, "done": true} with the members of `details` (an object) set over it.
json::Value action_result(std::string_view action, const json::Value& details);

}  // namespace pontra::modules
