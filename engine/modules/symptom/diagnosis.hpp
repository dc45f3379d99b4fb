#pragma once

// The symptom finder's report: the findings' votes for likely causes, the verdict, the checks that did not run
// and the tools worth running next. A fixed rule set with no side effects.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/json_value.hpp"

namespace pontra::modules::symptom {

// "critical" when any finding is "critical", else "warning" when any is "warning", else "ok".
std::string check_status(const std::vector<json::Value>& findings);

// The "vars"."device" texts of the "disk_errors" findings, in order; empty and non-text devices passed over.
std::vector<std::string> disk_error_devices(const std::vector<json::Value>& findings);

// The description as the report keeps it: line feeds and printable characters only, at most 500, trimmed.
std::string clean_description(std::string_view text);

json::Value symptom_diagnose(std::string_view symptom, std::string_view description, std::uint64_t days,
                             std::vector<json::Value> checks, std::vector<json::Value> findings);

}  // namespace pontra::modules::symptom
