#pragma once

// The "events" module: recent entries of the system journal, read with journalctl's JSON output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/modules/module.hpp"
#include "engine/modules/runners.hpp"

namespace pontra::modules {

struct EventsArgs {
  std::string log = "journal";
  std::string level = "error";  // "critical", "error", "warning" or "info"
  std::uint64_t hours = 24;     // 1..720
  std::uint64_t max = 200;      // 1..500
  std::string text;             // trimmed, at most 100 characters, lower-cased
};

Result<EventsArgs> events_args(const json::Value& args);

// The journalctl arguments for `a`: the hours, the priority range of the level and the line count.
std::vector<std::string> journal_query(const EventsArgs& a);

Report events_read(const json::Value& args, const ModuleCtx& ctx, const RunnerLimits& limits = {});

// One journalctl JSON line as a record {"t", "level", "source", "id", "msg"}; nothing when it is not JSON.
std::optional<json::Value> journal_json_record(std::string_view line);

bool event_filter(const EventsArgs& a, const json::Value& record);

}  // namespace pontra::modules
