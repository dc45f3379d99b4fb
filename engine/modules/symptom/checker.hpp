#pragma once

// The symptom finder "fenwax": a plan of checks for one of eight symptom words, run one after another under the
// module's progress, cancel and deadline, and handed to the diagnosis. Only the "load" check measures anything
// on this platform; the others answer "unsupported" and are listed with that status.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/modules/module.hpp"
#include "engine/modules/symptom/load.hpp"

namespace pontra::modules {

// The module entry: "unsupported" without a "symptom", "bad_args" for one that is no text or has no plan.
Report fenwax_run(const json::Value& args, const ModuleCtx& ctx);

namespace symptom {

inline constexpr std::string_view kLogTarget = "krv_core::modules::symptom";

// One check by name: its outcome, or an error code ("unsupported" for a check this platform lacks).
using Measure = std::function<Result<CheckOutcome>(std::string_view check)>;

// The days argument: 30 unless an unsigned integer; 0 becomes 1 and more than 90 becomes 90.
std::uint64_t symptom_days(const json::Value* days);

std::optional<std::vector<std::string_view>> symptom_plan(std::string_view symptom);

// Runs the symptom's plan and the diagnosis; "bad_args" without a plan, "cancelled" when the flag is seen.
Report symptom_check(std::string_view symptom, std::string_view description, std::uint64_t days, const ModuleCtx& ctx,
                     const Measure& measure = {});

// "load" measures over a one-second sample; the other checks answer "unsupported"; unknown names "bad_args".
Result<CheckOutcome> symptom_measure(std::string_view check);

json::Value push_finding(std::string_view id, std::string_view severity, json::Value vars);

}  // namespace symptom
}  // namespace pontra::modules
