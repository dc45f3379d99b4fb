#include "engine/modules/travok/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/util/dir_entries.hpp"

namespace pontra::modules::travok {
namespace {

struct Walker {
  bool recursive;
  std::size_t max_files;
  WalkState& state;
  const ModuleCtx& ctx;

  void no_access(const std::string& path) {
    ++state.no_access;
    if (state.no_access_paths.size() < kMaxNoAccessPaths) state.no_access_paths.push_back(path);
  }

  // `fd` is the open folder at `path`; it is closed here.
  std::optional<std::string> folder(int fd, const std::string& path) {
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return std::nullopt;
    }
    auto entries = util::collect_dir_entries(d);
    std::sort(entries.begin(), entries.end(),
              [](const util::DirEntry& a, const util::DirEntry& b) { return a.name < b.name; });
    const int dfd = ::dirfd(d);
    std::optional<std::string> stop;
    for (const auto& e : entries) {
      unsigned char type = e.type;
      struct stat st {};
      bool have_stat = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        have_stat = true;
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
      }
      if (type == DT_DIR) {
        if (!recursive || e.name == kQuarantineDir) continue;
        if ((stop = enter(dfd, e.name, join_path(path, e.name)))) break;
      } else if (type == DT_REG) {
        if (state.files.size() >= max_files) {
          state.truncated = true;
          break;
        }
        if (!have_stat && ::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;  // replaced since the listing
        state.files.push_back(ListedFile{join_path(path, e.name), static_cast<std::uint64_t>(st.st_size)});
      }
      if (state.truncated) break;
    }
    ::closedir(d);
    return stop;
  }

  std::optional<std::string> enter(int parent, const std::string& name, const std::string& path) {
    if (auto r = check_cancel(ctx); !r) return r.error().message;
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (is_permission_error(errno)) no_access(path);
      return std::nullopt;
    }
    return folder(fd, path);
  }
};

}  // namespace

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string relative_to(std::string_view root, std::string_view path) {
  if (path == root) return ".";
  if (!path.starts_with(root)) return std::string(path);
  std::string_view rest = path.substr(root.size());
  if (!root.empty() && root.back() == '/') return std::string(rest);
  if (!rest.starts_with('/')) return std::string(path);
  return std::string(rest.substr(1));
}

Result<std::string> resolve_scan_root(const json::Value& args) {
  const json::Value* p = args.find("path");
  const std::string* text = p ? p->if_string() : nullptr;
  if (text == nullptr || text->empty()) return fail("bad_args");
  std::string path = *text;
  if (path == "~" || path.starts_with("~/") || path.starts_with("~\\")) {
    const char* home = ::getenv("HOME");
    if (home == nullptr) return fail("not_found");
    std::size_t at = 1;
    while (at < path.size() && (path[at] == '/' || path[at] == '\\')) ++at;
    const std::string rest = path.substr(at);
    path = rest.empty() ? std::string(home) : join_path(home, rest);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("not_found");
  return path;
}

std::optional<std::string> travok_walk(const std::string& root, bool recursive, std::size_t max_files, WalkState& state,
                                       const ModuleCtx& ctx) {
  Walker w{recursive, max_files, state, ctx};
  if (auto r = check_cancel(ctx); !r) return r.error().message;
  // The root itself is the one place a link is followed.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (is_permission_error(errno)) w.no_access(root);
    return std::nullopt;
  }
  return w.folder(fd, root);
}

}  // namespace pontra::modules::travok
