#pragma once

// The item records of the programs and processes modules, and the orders in which the modules sort their items.
// Every sort is stable: items that compare equal keep the order the module produced them in.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/modules/proc_table.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::modules {

// One package line (name, version, size, publisher, split at tabs) as an item; nothing for an empty name. The
// Debian query gives sizes in KiB, the RPM query in bytes.
std::optional<json::Value> program_item(std::string_view line, bool debian);

// Every line of a package query's output as items, sorted by lower-cased name.
std::vector<json::Value> programs_parse(std::string_view text, bool debian);

// A process's "cpu": `usage` (percent of one logical CPU) as a share of `cpus` CPUs, clamped to 0..100 and
// rounded to one decimal; null when not a finite number.
json::Value cpu_share(double usage, unsigned cpus);

// One process item; `own_lower` is this program's lower-cased executable path.
json::Value proc_item(const ProcEntry& entry, unsigned cpus, const ProcTable& table,
                      const std::optional<std::string>& own_lower);

// "cpu" descending, then "mem" descending, as doubles in IEEE total order; missing or other values count as 0.
void sort_processes(std::vector<json::Value>& items);
// "name" lower-cased, ascending (programs, start-up entries).
void sort_by_name(std::vector<json::Value>& items);
// "severity": "critical", then "warning", then anything else.
void sort_findings(std::vector<json::Value>& items);
// "state": "problem", then "disabled", then anything else; then "class" and "name", lower-cased.
void sort_devices(std::vector<json::Value>& items);
// "state" exactly "running" first; then "display", lower-cased.
void sort_services(std::vector<json::Value>& items);

}  // namespace pontra::modules
