#include "engine/tools/leftover.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "engine/log/log.hpp"
#include "engine/tools/dirs.hpp"
#include "engine/util/dir_entries.hpp"
#include "engine/util/json.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::tools {
namespace {

constexpr std::string_view kLeftoverLog = "krv_core::tools::leftover";

std::optional<std::filesystem::path> read_link(const std::filesystem::path& p) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(p, ec);
  if (ec) return std::nullopt;
  return target;
}

// A record file: a non-empty part before the last "." and exactly "json" after it.
bool is_record_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "json";
}

// Whether `p` is `dir` or lies below it, compared by whole components.
bool inside(const std::filesystem::path& p, const std::filesystem::path& dir) {
  auto a = p.lexically_normal();
  auto b = dir.lexically_normal();
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty() && std::next(bi) == b.end()) return true;  // a trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c);
  return out;
}

std::string bracketed(const std::vector<std::filesystem::path>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + util::utf8_lossy(items[i].native()) + "\"";
  }
  return out + "]";
}

}  // namespace

Result<LeftoverEntry> parse_leftover_entry(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(std::move(v).error());
  LeftoverEntry e;
  json::Record rec(*v, "LeftoverEntry");
  rec.field("id", e.id, json::required)
      .field("work", e.work, json::required)
      .field("runner", e.runner, json::required)
      .field("cleanup", e.cleanup, json::required)
      .field("at", e.at, json::required)
      .field("pid", e.pid);
  return rec.finish(std::move(e));
}

std::optional<ProcessInfo> find_process(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  const std::filesystem::path proc = std::filesystem::path("/proc") / std::to_string(pid);
  struct stat st {};
  if (::stat(proc.c_str(), &st) != 0) return std::nullopt;
  return ProcessInfo{read_link(proc / "exe"), read_link(proc / "cwd")};
}

bool is_run_dir_name(std::string_view name) {
  if (name.size() != 20 || !name.starts_with("run-")) return false;
  for (char c : name.substr(4))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_run_work_dir(const std::filesystem::path& work, const std::filesystem::path& run_root) {
  const std::filesystem::path name = work.filename();
  if (name.empty() || name == "." || name == "..") return false;
  if (!util::is_valid_utf8(name.native()) || !is_run_dir_name(name.native())) return false;
  const std::filesystem::path parent = work.parent_path();
  if (parent.native() != run_root.native() && components(parent) != components(run_root)) return false;
  struct stat st {};
  if (::lstat(work.c_str(), &st) != 0) return true;
  return S_ISDIR(st.st_mode);
}

bool remove_work_tree(const std::filesystem::path& path, ToolEnv& env, const RetryOptions& removal) {
  if (remove_tree_retrying(path, removal)) return true;
  for (const auto& p : list_tree(path)) env.leave_behind(p);
  env.leave_behind(path);
  return false;
}

std::size_t cleanup_run_dir(const std::filesystem::path& records, const std::filesystem::path& run_root, ToolEnv& env,
                            const LeftoverOptions& options) {
  DIR* dir = ::opendir(records.c_str());
  if (dir == nullptr) return 0;
  const std::vector<util::DirEntry> entries = util::collect_dir_entries(dir);
  ::closedir(dir);
  std::size_t cleaned = 0;
  for (const util::DirEntry& de : entries) {
    if (!is_record_name(de.name)) continue;
    const std::filesystem::path record = records / de.name;
    const auto text = env.read_file(record);
    auto parsed = text ? parse_leftover_entry(*text) : Result<LeftoverEntry>(fail("unreadable"));
    if (!parsed) {
      if (options.verbose)
        log::warn(kLeftoverLog, "narzedzia: pomijam wpis {} (obcy wlasciciel albo uszkodzony)", record.native());
      (void)::unlink(record.c_str());
      continue;
    }
    const LeftoverEntry& e = *parsed;
    const std::filesystem::path work(e.work);
    if (!is_run_work_dir(work, run_root)) {
      log::warn(kLeftoverLog, "narzedzia: pomijam wpis {} spoza {}", e.work, run_root.native());
      (void)::unlink(record.c_str());
      continue;
    }
    if (find_process(e.runner)) continue;

    if (e.pid) {
      if (const auto info = find_process(*e.pid)) {
        std::error_code ec;
        const std::filesystem::path canonical = [&] {
          auto c = std::filesystem::canonical(work, ec);
          return ec ? work : c;
        }();
        const auto within = [&](const std::optional<std::filesystem::path>& p) {
          return p && (inside(*p, work) || inside(*p, canonical));
        };
        if (within(info->exe) || within(info->cwd)) {
          log::warn(kLeftoverLog, "narzedzia: zabijam pozostawione {} (pid {})", e.id, *e.pid);
          (void)::kill(static_cast<pid_t>(*e.pid), SIGKILL);
          std::this_thread::sleep_for(options.kill_settle);
        }
      }
    }

    const bool removed = remove_work_tree(work, env, options.removal);
    if (removed) {
      (void)::unlink(record.c_str());
      ++cleaned;
      log::info(kLeftoverLog, "narzedzia: posprzatano po przerwanym {}", e.id);
    } else {
      // The Linux environment keeps no list of what it left behind.
      log::warn(kLeftoverLog, "narzedzia: po {} zostalo {} (katalog usuniety: {})", e.id, bracketed({}), removed);
    }
  }
  return cleaned;
}

void prune_old_entries(const std::filesystem::path& folder, std::chrono::system_clock::time_point now,
                       std::chrono::nanoseconds max_age) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const std::vector<util::DirEntry> entries = util::collect_dir_entries(dir);
  ::closedir(dir);
  for (const util::DirEntry& e : entries) {
    const std::filesystem::path p = folder / e.name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    const auto mtime =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now < mtime || now - mtime <= max_age) continue;
    if (S_ISLNK(st.st_mode)) {
      (void)::unlink(p.c_str());
    } else if (S_ISDIR(st.st_mode)) {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  }
}

void leftover_cleanup() {
  const auto tools = canonical_tools_dir();
  if (!tools) return;
  LinuxToolEnv env;
  (void)cleanup_run_dir(*tools / "launched", *tools / "run", env);
  const auto now = std::chrono::system_clock::now();
  prune_old_entries(*tools / "link", now);
  prune_old_entries(*tools / "reports", now);
}

}  // namespace pontra::tools
