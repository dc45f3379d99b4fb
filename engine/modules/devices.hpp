#pragma once

// The "devices" module: the PCI devices from "lspci -vmmk" and the USB devices from "lsusb", each reported as
// working and protected; the device actions are validated but never carried out.

#include <optional>
#include <string>
#include <string_view>

#include "engine/modules/module.hpp"
#include "engine/modules/runners.hpp"

namespace pontra::modules {

// {"verdict": "ok", "items", "problems": 0, "can": [], "source": "lspci"}; "unsupported" when both programs fail.
Report devices_list(const ModuleCtx& ctx, const RunnerLimits& limits = {});

// The value of the first line "<field>:" of an lspci record, trimmed; nothing when it is missing or empty.
std::optional<std::string> record_field(std::string_view record, std::string_view field);
// One lspci record as a PCI item; nothing without a Slot.
std::optional<json::Value> lspci_record(std::string_view record);
// One lsusb line as a USB item; nothing without ": ID ".
std::optional<json::Value> lsusb_line(std::string_view line);

// "bad_args" for a request that does not validate, "unsupported" for one that does.
Report device_action(const std::string& action, const json::Value& args, const ModuleCtx& ctx);

}  // namespace pontra::modules
