#include "engine/modules/processes.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "engine/console/groups.hpp"
#include "engine/modules/generic.hpp"
#include "engine/modules/items.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::modules {
namespace {

using std::chrono::steady_clock;

constexpr std::array<std::string_view, 18> kProtectedNames = {
    "system",      "registry",      "smss.exe",           "csrss.exe",
    "wininit.exe", "winlogon.exe",  "services.exe",       "lsass.exe",
    "lsaiso.exe",  "secure system", "memory compression", "kernel_task",
    "launchd",     "windowserver",  "loginwindow",        "systemd",
    "init",        "kthreadd"};
constexpr std::array<std::string_view, 3> kOwnNames = {"dunmar-remote", "krv_service", "pontra"};
constexpr std::size_t kAncestorSteps = 8;

Unexpected<Error> code_error(std::string_view c) { return fail(std::string(c)); }

// The folder and the file name at the last slash or backslash.
std::optional<std::pair<std::string_view, std::string_view>> split_last(std::string_view p) {
  const auto at = p.find_last_of("/\\");
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair(p.substr(0, at), p.substr(at + 1));
}

std::string system_root_lower() {
  const char* root = std::getenv("SystemRoot");
  if (root == nullptr || !util::is_valid_utf8(root)) return "c:\\windows";
  return util::to_lower(root);
}

// Sleeps `step` unless the context ends first; the context's error, if any.
Result<void> wait_step(const ModuleCtx& ctx, std::chrono::milliseconds step) {
  if (auto r = check_cancel(ctx); !r) return r;
  std::this_thread::sleep_for(step);
  return {};
}

bool gone(const util::PidFd& pidfd) {
  if (pidfd.exited()) return true;
  const auto e = read_proc_entry(pidfd.pid());
  return !e || e->zombie();
}

}  // namespace

bool is_own_program_path(const std::optional<std::string>& path, const std::optional<std::string>& own_lower) {
  if (!path || !own_lower) return false;
  const std::string lower = util::to_lower(*path);
  if (lower == *own_lower) return true;
  const auto a = split_last(lower);
  const auto b = split_last(*own_lower);
  if (!a || !b || a->first != b->first) return false;
  std::string_view file = a->second;
  if (file.ends_with(".exe")) file.remove_suffix(4);
  return std::find(kOwnNames.begin(), kOwnNames.end(), file) != kOwnNames.end();
}

bool is_protected_process(pid_t pid, std::string_view name, const std::optional<std::string>& path,
                          const std::optional<std::string>& own_lower) {
  if (pid == 0 || pid == 1 || pid == ::getpid()) return true;
  const std::string lower = util::to_lower(name);
  if (std::find(kProtectedNames.begin(), kProtectedNames.end(), lower) != kProtectedNames.end()) return true;
  if (lower == "svchost.exe") {
    if (!path) return true;
    const std::string root = system_root_lower();
    const std::string p = util::to_lower(*path);
    if (p == root + "\\system32\\svchost.exe" || p == root + "\\syswow64\\svchost.exe") return true;
  }
  return is_own_program_path(path, own_lower);
}

bool is_own_webview_child(pid_t pid, const ProcTable& table, const std::optional<std::string>&) {
  const pid_t own = ::getpid();
  auto find = [&table](pid_t p) {
    return std::find_if(table.begin(), table.end(), [p](const ProcEntry& e) { return e.pid == p; });
  };
  pid_t current = pid;
  for (std::size_t step = 0; step < kAncestorSteps; ++step) {
    const auto it = find(current);
    if (it == table.end() || !it->ppid) return false;
    // A console command and whatever it started are the console's: those the viewer may end.
    if (console::is_running_console_group(it->group)) return false;
    if (*it->ppid == own) return true;
    current = *it->ppid;
  }
  return false;
}

std::optional<std::string> own_exe_lower() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return util::to_lower(util::utf8_lossy(exe.string()));
}

Report procs_list(const ModuleCtx& ctx, const ProcsTiming& timing) {
  const ProcTable before = read_proc_table();
  const auto start = steady_clock::now();
  // The window and the grace are real waits; only the deadline is read on the context's clock.
  const auto window_end = start + timing.sample;
  while (steady_clock::now() < window_end) {
    if (auto r = wait_step(ctx, timing.sample_poll); !r) return fail(r.error());
  }
  ctx.report(50, "reading");
  ProcTable table = read_proc_table();
  measure_cpu(table, before, steady_clock::now() - start);
  const auto mem = read_meminfo();
  const unsigned cpus = logical_cpus();
  const auto own = own_exe_lower();

  std::vector<json::Value> items;
  items.reserve(table.size());
  for (const auto& e : table) items.push_back(proc_item(e, cpus, table, own));
  sort_processes(items);

  json::Value report = json::Value::object();
  report.add("verdict", "ok");
  report.add("items", json::Value(json::Array(std::move(items))));
  report.add("cpus", json::Value(cpus));
  const auto total = mem.find("MemTotal");
  report.add("mem_total", json::Value(total != mem.end() ? total->second : std::uint64_t{0}));
  report.add("can", json::Value(json::Array{json::Value("kill")}));
  return report;
}

Report procs_kill(const json::Value& args, const ModuleCtx& ctx, const ProcsTiming& timing) {
  const auto* pid_v = args.find("pid");
  const auto* name_v = args.find("name");
  if (pid_v == nullptr || pid_v->kind() != json::Kind::u64) return code_error("bad_args");
  const std::uint64_t requested = pid_v->raw_u64();
  if (requested < 1 || requested > 4'294'967'295ULL) return code_error("bad_args");
  if (name_v == nullptr || name_v->if_string() == nullptr || name_v->if_string()->empty()) return code_error("bad_args");
  const std::string& wanted = *name_v->if_string();
  // Beyond the pid type no process can exist; such a value must never reach a signal call as a negative pid.
  if (requested > static_cast<std::uint64_t>(INT_MAX)) return code_error("not_found");
  const auto pid = static_cast<pid_t>(requested);

  int err = 0;
  auto pidfd = util::PidFd::open(pid, &err);
  if (!pidfd) return code_error(err == ESRCH ? "not_found" : "access_denied");
  const auto entry = read_proc_entry(pid);
  if (!entry) return code_error("not_found");
  if (!util::equals_ascii_ci(entry->name, wanted)) return code_error("target_changed");
  std::optional<std::string> path;
  if (entry->exe) path = util::utf8_lossy(*entry->exe);
  const auto own = own_exe_lower();
  if (is_protected_process(pid, util::utf8_lossy(entry->name), path, own)) return code_error("protected");
  if (is_own_webview_child(pid, read_proc_table(), own)) return code_error("protected");

  // ESRCH through the pidfd means the process has already been reaped: it is gone, which is what was asked.
  if (const int rc = pidfd->send_signal(SIGTERM); rc != 0 && rc != ESRCH) return code_error("access_denied");
  json::Value details = json::Value::object();
  details.add("pid", json::Value(requested));
  details.add("name", json::Value(util::utf8_lossy(entry->name)));

  const auto grace_end = steady_clock::now() + timing.grace;
  for (;;) {
    if (gone(*pidfd)) return action_result("kill", details);
    if (steady_clock::now() >= grace_end) break;
    if (auto r = wait_step(ctx, timing.grace_poll); !r) return fail(r.error());
  }
  if (const int rc = pidfd->send_signal(SIGKILL); rc != 0 && rc != ESRCH) return code_error("access_denied");
  std::this_thread::sleep_for(timing.after_kill);
  if (!gone(*pidfd)) return code_error("still_running");
  return action_result("kill", details);
}

}  // namespace pontra::modules
