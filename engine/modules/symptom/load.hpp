#pragma once

// The symptom finder's "load" check: processor, memory, swap and uptime figures over a one-second sample of
// /proc, and the findings they give.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/util/json_value.hpp"

namespace pontra::modules::symptom {

struct LoadReadings {
  double cpu_pct = 0;  // all processors together over the sample
  std::uint64_t ram_total = 0;
  std::uint64_t ram_used = 0;
  std::uint64_t swap_used = 0;
  std::uint64_t uptime_s = 0;
  std::vector<std::pair<std::string, double>> top_cpu;         // process name, rounded share of the machine
  std::vector<std::pair<std::string, std::uint64_t>> top_mem;  // process name, resident bytes
};

// What a check that ran hands back: its one-line summary, its findings ("check" not yet set) and its status.
struct CheckOutcome {
  std::string detail;
  std::vector<json::Value> findings;
  std::string status;
};

// Two samples of /proc `sample` apart.
LoadReadings load_readings(std::chrono::milliseconds sample = std::chrono::seconds(1));

// The findings "cpu_busy", "memory_full", "swap_heavy" and "uptime_long", the detail and the status.
CheckOutcome load_judge(const LoadReadings& r);

// Bytes as decimal gigabytes with one decimal: "15.2 GB".
std::string gigabytes(std::uint64_t bytes);

}  // namespace pontra::modules::symptom
