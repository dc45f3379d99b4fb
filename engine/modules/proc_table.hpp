#pragma once

// The host's process table as /proc tells it: one entry per process (threads are not listed at the top of /proc,
// so they never appear), with its CPU use over an interval, resident memory, executable path and start time;
// and the memory totals, the uptime and the logical CPUs available to this program.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pontra::modules {

struct ProcEntry {
  pid_t pid = 0;
  std::optional<pid_t> ppid;       // none for the roots (parent 0)
  pid_t group = 0;                 // the process group
  std::string name;                // the kernel's short name, as bytes
  std::optional<std::string> exe;  // the executable's path as bytes; none when it cannot be read
  char state = '?';                // R, S, D, Z, ...
  std::uint64_t cpu_ticks = 0;     // user and system time, in clock ticks
  double cpu = 0;                  // percent of one logical CPU over the measured interval
  std::uint64_t mem = 0;           // resident memory in bytes
  std::uint64_t started = 0;       // Unix seconds

  bool zombie() const noexcept { return state == 'Z' || state == 'X'; }
};

using ProcTable = std::vector<ProcEntry>;

// One process, or nothing when it does not exist (or has been reaped).
std::optional<ProcEntry> read_proc_entry(pid_t pid);

// Every process, in the order /proc lists them.
ProcTable read_proc_table();

// Sets each entry's `cpu` from the ticks it used since `before` over `elapsed`; a process absent from `before`
// started within the interval and is measured from its start.
void measure_cpu(ProcTable& now, const ProcTable& before, std::chrono::steady_clock::duration elapsed);

// /proc/meminfo in bytes, by field name ("MemTotal", "MemAvailable", ...).
std::map<std::string, std::uint64_t> read_meminfo();

// Seconds since boot, or nothing when /proc/uptime cannot be read.
std::optional<double> uptime_seconds();

// The busy and total clock ticks of all CPUs together since boot.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
// The first "cpu" line of /proc/stat; nothing when it cannot be read.
std::optional<CpuTimes> read_cpu_times();

// The logical CPUs this program may run on; at least 1.
unsigned logical_cpus();

}  // namespace pontra::modules
