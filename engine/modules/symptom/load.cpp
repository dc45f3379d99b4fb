#include "engine/modules/symptom/load.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <thread>
#include <unordered_map>

#include "engine/modules/proc_table.hpp"
#include "engine/modules/symptom/checker.hpp"
#include "engine/modules/symptom/diagnosis.hpp"
#include "engine/util/number.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::modules::symptom {
namespace {

constexpr std::size_t kTop = 3;

std::uint64_t meminfo(const std::map<std::string, std::uint64_t>& m, const char* key) {
  const auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

template <class V, class Less>
std::vector<std::pair<std::string, V>> top_of(const std::unordered_map<std::string, V>& sums, Less less) {
  std::vector<std::pair<std::string, V>> all(sums.begin(), sums.end());
  const std::size_t n = std::min(kTop, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<long>(n), all.end(),
                    [&](const auto& a, const auto& b) { return less(b.second, a.second); });
  all.resize(n);
  return all;
}

}  // namespace

std::string gigabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1'000'000'000.0);
}

LoadReadings load_readings(std::chrono::milliseconds sample) {
  const auto cpu_before = read_cpu_times();
  const ProcTable before = read_proc_table();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(sample);
  ProcTable now = read_proc_table();
  const auto cpu_after = read_cpu_times();
  measure_cpu(now, before, std::chrono::steady_clock::now() - started);

  LoadReadings r;
  if (cpu_before && cpu_after && cpu_after->total > cpu_before->total) {
    const double busy = static_cast<double>(minus(cpu_after->busy, cpu_before->busy));
    r.cpu_pct = 100.0 * busy / static_cast<double>(cpu_after->total - cpu_before->total);
  }
  if (!std::isfinite(r.cpu_pct)) r.cpu_pct = 0;

  const unsigned cpus = std::max(logical_cpus(), 1u);
  std::unordered_map<std::string, double> cpu_by_name;
  std::unordered_map<std::string, std::uint64_t> mem_by_name;
  for (const ProcEntry& e : now) {
    const std::string name = util::utf8_lossy(e.name);
    cpu_by_name[name] += e.cpu / static_cast<double>(cpus);
    mem_by_name[name] += e.mem;
  }
  // Total order, so that a share that is not a number still sorts somewhere.
  for (auto& [name, share] :
       top_of(cpu_by_name, [](double a, double b) { return util::total_order_key(a) < util::total_order_key(b); })) {
    r.top_cpu.emplace_back(name, std::round(share));
  }
  r.top_mem = top_of(mem_by_name, std::less<std::uint64_t>());

  const auto mem = read_meminfo();
  r.ram_total = meminfo(mem, "MemTotal");
  r.ram_used = minus(r.ram_total, meminfo(mem, "MemAvailable"));
  r.swap_used = minus(meminfo(mem, "SwapTotal"), meminfo(mem, "SwapFree"));
  r.uptime_s = util::saturate_u64(uptime_seconds().value_or(0));
  return r;
}

CheckOutcome load_judge(const LoadReadings& r) {
  CheckOutcome out;
  const std::string top_cpu = r.top_cpu.empty() ? std::string() : r.top_cpu.front().first;
  const std::string top_mem = r.top_mem.empty() ? std::string() : r.top_mem.front().first;
  if (r.cpu_pct >= 85.0) {
    json::Value vars = json::Value::object();
    vars.add("name", top_cpu);
    vars.add("pct", std::round(r.cpu_pct));
    out.findings.push_back(push_finding("cpu_busy", "warning", std::move(vars)));
  }
  if (r.ram_total != 0 && static_cast<double>(r.ram_used) / static_cast<double>(r.ram_total) >= 0.9) {
    json::Value vars = json::Value::object();
    vars.add("name", top_mem);
    vars.add("total", gigabytes(r.ram_total));
    vars.add("used", gigabytes(r.ram_used));
    out.findings.push_back(push_finding("memory_full", "warning", std::move(vars)));
  }
  if (r.swap_used > 1'999'999'999 && static_cast<double>(r.swap_used) >= 0.25 * static_cast<double>(r.ram_total)) {
    json::Value vars = json::Value::object();
    vars.add("used", gigabytes(r.swap_used));
    out.findings.push_back(push_finding("swap_heavy", "warning", std::move(vars)));
  }
  if (const std::uint64_t days = r.uptime_s / 86'400; days > 13) {
    json::Value vars = json::Value::object();
    vars.add("days", days);
    out.findings.push_back(push_finding("uptime_long", "info", std::move(vars)));
  }
  out.detail = fmt::format("CPU {}%, RAM {} / {}", static_cast<long long>(std::round(r.cpu_pct)), gigabytes(r.ram_used),
                           gigabytes(r.ram_total));
  out.status = check_status(out.findings);
  return out;
}

}  // namespace pontra::modules::symptom
