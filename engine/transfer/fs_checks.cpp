#include "engine/transfer/fs_checks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "engine/util/dir_entries.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::transfer {

namespace fs = std::filesystem;

namespace {

Unexpected<Error> sys_fail(int err) { return fail(std::strerror(err), err); }

// Undoes the octal escapes (space, tab, newline, backslash) of a mountinfo field.
std::string unescape_mount(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const auto oct = s.substr(i + 1, 3);
      if (std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// True when `mount` is `path` or one of its ancestors, by whole components.
bool mount_holds(std::string_view mount, std::string_view path) {
  if (mount == "/") return !path.empty() && path.front() == '/';
  if (path.size() < mount.size() || path.substr(0, mount.size()) != mount) return false;
  return path.size() == mount.size() || path[mount.size()] == '/';
}

// The bytes an unprivileged writer may still use on the volume holding `at`, an existing path.
std::optional<std::uint64_t> volume_available(const fs::path& at) {
  struct statvfs st {};
  if (::statvfs(at.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace

std::vector<MountEntry> system_mounts() {
  std::vector<MountEntry> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point ...
    std::size_t pos = 0;
    std::string_view rest(line);
    for (int field = 0; field < 4; ++field) {
      pos = rest.find(' ', pos);
      if (pos == std::string_view::npos) break;
      ++pos;
    }
    if (pos == std::string_view::npos || pos >= rest.size()) continue;
    const auto end = rest.find(' ', pos);
    auto point = unescape_mount(rest.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    out.push_back(MountEntry{point, [point] { return volume_available(point); }});
  }
  return out;
}

bool free_space_for_path(const fs::path& path, std::uint64_t needed) {
  if (needed == 0) return true;
  // A chroot's mount table lists nothing above its own root, so the path's own volume stands first, under "/":
  // any mount the table does show for the path (its "/" included) is matched before it.
  std::vector<MountEntry> mounts{MountEntry{"/", [path]() -> std::optional<std::uint64_t> {
                                              // Measured at the longest part of the path that exists.
                                              std::error_code ec;
                                              fs::path at = fs::absolute(path, ec);
                                              while (!ec && !fs::exists(at, ec) && at.has_relative_path())
                                                at = at.parent_path();
                                              if (ec) return std::nullopt;
                                              return volume_available(at);
                                            }}};
  auto listed = system_mounts();
  mounts.insert(mounts.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
  return free_space_for_path(path, needed, mounts);
}

bool free_space_for_path(const fs::path& path, std::uint64_t needed, std::span<const MountEntry> mounts) {
  if (needed == 0) return true;
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  if (ec) return true;
  // The existing part resolved (links and ".." included), the rest joined lexically.
  auto resolved = fs::weakly_canonical(abs, ec);
  if (ec) resolved = abs;
  const auto text = resolved.lexically_normal().string();
  const MountEntry* best = nullptr;
  for (const auto& m : mounts) {
    if (!mount_holds(m.point, text)) continue;
    if (best == nullptr || m.point.size() >= best->point.size()) best = &m;
  }
  if (best == nullptr || !best->available) return true;
  const auto avail = best->available();
  if (!avail) return true;
  const auto usable = *avail > kFreeSpaceReserve ? *avail - kFreeSpaceReserve : 0;
  return usable >= needed;
}

Result<void> dir_writable(const fs::path& folder, const FsFault& fault) {
  static std::atomic<std::uint64_t> counter{0};
  if (int err = injected_errno(fault, "mkdir", folder); err != 0) return sys_fail(err);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message(), ec.value());
  const auto n = counter.fetch_add(1, std::memory_order_relaxed);
  const auto probe = folder / (".krv-write-test-" + std::to_string(::getpid()) + "-" + std::to_string(n));
  if (int err = injected_errno(fault, "open", probe); err != 0) return sys_fail(err);
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return sys_fail(errno);
  ::close(fd);
  if (int err = injected_errno(fault, "unlink", probe); err != 0) return sys_fail(err);
  if (::unlink(probe.c_str()) != 0) return sys_fail(errno);
  return {};
}

namespace {

struct Walk {
  const FsFault& fault;
  OfferFiles out;
  std::uint64_t total = 0;

  Result<void> visit(const fs::path& path, const std::string& rel) {
    if (out.entries.size() >= kOfferMaxEntries) return fail("too_many_files");
    if (int err = injected_errno(fault, "lstat", path); err != 0) return sys_fail(err);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return sys_fail(errno);
    const auto index = static_cast<std::uint32_t>(out.entries.size());
    if (S_ISDIR(st.st_mode)) {
      out.entries.push_back(session::FileEntry{index, rel, 0, true});
      out.sources.emplace_back(std::nullopt);
      if (int err = injected_errno(fault, "readdir", path); err != 0) return sys_fail(err);
      DIR* d = ::opendir(path.c_str());
      if (d == nullptr) return sys_fail(errno);
      int read_err = 0;
      std::vector<std::string> names;
      for (auto& e : util::collect_dir_entries(d, &read_err)) names.push_back(std::move(e.name));
      ::closedir(d);
      if (read_err != 0) return sys_fail(read_err);
      std::sort(names.begin(), names.end());
      for (const auto& name : names) {
        if (auto r = visit(path / name, rel + "/" + util::utf8_lossy(name)); !r) return r;
      }
      return {};
    }
    if (!S_ISREG(st.st_mode)) return {};  // links and special files are left out
    total += static_cast<std::uint64_t>(st.st_size);
    if (total > kOfferMaxBytes) return fail("too_large");
    out.entries.push_back(session::FileEntry{index, rel, static_cast<std::uint64_t>(st.st_size), false});
    out.sources.emplace_back(path);
    return {};
  }
};

}  // namespace

Result<OfferFiles> collect_offer_files(const std::vector<fs::path>& paths, const FsFault& fault) {
  Walk walk{fault, {}, 0};
  for (const auto& p : paths) {
    const auto name = p.filename();
    if (name.empty() || name == "." || name == "..") return fail("bad_path");
    if (auto r = walk.visit(p, util::utf8_lossy(name.native())); !r) return fail(r.error());
  }
  return std::move(walk.out);
}

void clear_restart_grace(const std::optional<fs::path>& data_dir) {
  if (!data_dir || data_dir->empty()) return;
  std::error_code ec;
  fs::remove(*data_dir / "restart-grace.json", ec);
}

}  // namespace pontra::transfer
