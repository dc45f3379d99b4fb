#include "engine/modules/proc_table.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "engine/util/number.hpp"

namespace pontra::modules {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

std::vector<std::string_view> split_blanks(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\n') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
    if (i < s.size() && s[i] == '\n') break;
  }
  return out;
}

long ticks_per_second() {
  static const long hz = [] {
    const long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? v : 100;
  }();
  return hz;
}

long page_size() {
  static const long size = [] {
    const long v = ::sysconf(_SC_PAGESIZE);
    return v > 0 ? v : 4096;
  }();
  return size;
}

std::uint64_t boot_time() {
  const auto stat = read_small_file("/proc/stat");
  if (!stat) return 0;
  std::istringstream in(*stat);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) == 0) return util::parse_number<std::uint64_t>(line.substr(6)).value_or(0);
  }
  return 0;
}

}  // namespace

std::optional<ProcEntry> read_proc_entry(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const auto stat = read_small_file(dir + "/stat");
  if (!stat) return std::nullopt;
  // "pid (name) state ppid ...": the name may hold blanks and parentheses, so it runs to the last ')'.
  const auto open = stat->find('(');
  const auto close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  const auto fields = split_blanks(std::string_view(*stat).substr(close + 1));
  // Fields after the name, counted from 0: state 0, ppid 1, pgrp 2, utime 11, stime 12, starttime 19, rss 21.
  if (fields.size() < 22) return std::nullopt;
  ProcEntry e;
  e.pid = pid;
  e.name = stat->substr(open + 1, close - open - 1);
  e.state = fields[0].empty() ? '?' : fields[0][0];
  const auto ppid = util::parse_number<pid_t>(fields[1]);
  if (ppid && *ppid > 0) e.ppid = *ppid;
  e.group = util::parse_number<pid_t>(fields[2]).value_or(0);
  e.cpu_ticks = util::parse_number<std::uint64_t>(fields[11]).value_or(0) +
                util::parse_number<std::uint64_t>(fields[12]).value_or(0);
  const std::uint64_t start_ticks = util::parse_number<std::uint64_t>(fields[19]).value_or(0);
  e.started = boot_time() + start_ticks / static_cast<std::uint64_t>(ticks_per_second());
  const auto rss = util::parse_number<std::int64_t>(fields[21]).value_or(0);
  e.mem = rss > 0 ? static_cast<std::uint64_t>(rss) * static_cast<std::uint64_t>(page_size()) : 0;
  std::error_code ec;
  const auto exe = fs::read_symlink(dir + "/exe", ec);
  if (!ec) e.exe = exe.string();
  return e;
}

ProcTable read_proc_table() {
  ProcTable table;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    const auto pid = util::parse_number<pid_t>(name);
    if (!pid || *pid <= 0) continue;
    if (auto e = read_proc_entry(*pid)) table.push_back(std::move(*e));
  }
  return table;
}

void measure_cpu(ProcTable& now, const ProcTable& before, std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::map<pid_t, const ProcEntry*> base;
  for (const auto& e : before) base.emplace(e.pid, &e);
  for (auto& e : now) {
    std::uint64_t used = e.cpu_ticks;
    if (auto it = base.find(e.pid); it != base.end() && it->second->started == e.started) {
      used = e.cpu_ticks >= it->second->cpu_ticks ? e.cpu_ticks - it->second->cpu_ticks : 0;
    }
    e.cpu = seconds > 0 ? static_cast<double>(used) / static_cast<double>(ticks_per_second()) / seconds * 100.0 : 0;
  }
}

std::map<std::string, std::uint64_t> read_meminfo() {
  std::map<std::string, std::uint64_t> out;
  const auto text = read_small_file("/proc/meminfo");
  if (!text) return out;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto parts = split_blanks(std::string_view(line).substr(colon + 1));
    if (parts.empty()) continue;
    const auto v = util::parse_number<std::uint64_t>(parts[0]);
    if (!v) continue;
    out[line.substr(0, colon)] = parts.size() > 1 && parts[1] == "kB" ? *v * 1024 : *v;
  }
  return out;
}

std::optional<double> uptime_seconds() {
  const auto text = read_small_file("/proc/uptime");
  if (!text) return std::nullopt;
  const auto parts = split_blanks(*text);
  if (parts.empty()) return std::nullopt;
  return util::parse_number<double>(parts[0]);
}

std::optional<CpuTimes> read_cpu_times() {
  const auto stat = read_small_file("/proc/stat");
  if (!stat) return std::nullopt;
  std::istringstream in(*stat);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("cpu ", 0) != 0) continue;
    // user nice system idle iowait irq softirq steal; idle and iowait are the idle time.
    const auto parts = split_blanks(std::string_view(line).substr(4));
    if (parts.size() < 4) return std::nullopt;
    CpuTimes t;
    std::uint64_t idle = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(parts.size(), 8); ++i) {
      const auto v = util::parse_number<std::uint64_t>(parts[i]);
      if (!v) return std::nullopt;
      t.total += *v;
      if (i == 3 || i == 4) idle += *v;
    }
    t.busy = t.total - idle;
    return t;
  }
  return std::nullopt;
}

unsigned logical_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace pontra::modules
