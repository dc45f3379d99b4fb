#pragma once

// The "services" module: the host's systemd services with their state and start mode, all marked protected; the
// actions are validated but never carried out.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/modules/module.hpp"
#include "engine/modules/runners.hpp"

namespace pontra::modules {

// Unit file name → its unit-file state ("enabled", "static", ...).
using UnitFileMap = std::map<std::string, std::string, std::less<>>;

// A valid action request: the service and, for "startup", the start mode ("Automatic", "Manual" or "Disabled").
struct ServiceAction {
  std::string name;
  std::optional<std::string> start_mode;
  bool operator==(const ServiceAction&) const = default;
};

// The report {"verdict": "ok", "items", "can": [], "source": "systemd"}; "unsupported" when systemd lists nothing.
Report services_list(const ModuleCtx& ctx, const RunnerLimits& limits = {});

// One line of "systemctl list-units" as an item; nothing for a line that names no loaded service.
std::optional<json::Value> systemctl_unit_line(std::string_view line, const UnitFileMap& unit_files);

// "bad_args" or "protected" for a request that may not go ahead; the dispatcher answers the valid ones itself.
Result<ServiceAction> service_action(const std::string& action, const json::Value& args);

bool is_protected_service(std::string_view name);

}  // namespace pontra::modules
