#include "engine/modules/travok/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "engine/util/dir_entries.hpp"

namespace pontra::modules::travok {
namespace {

// Folders held open at once, the root's included. A walk deeper than this closes the folders nearest the root
// first and, on coming back to one, reopens it from the nearest folder still open, one name at a time without
// following links, so the walk's use of descriptors does not grow with the depth of the tree.
constexpr std::size_t kMaxOpenFolders = 16;

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct Frame {
  std::string name;  // its name in the folder above (empty for the root)
  std::string path;
  std::vector<util::DirEntry> entries;  // in byte order of the names
  std::size_t next = 0;
  DirPtr dir;  // null while closed to save descriptors
  dev_t dev = 0;
  ino_t ino = 0;

  int fd() const { return ::dirfd(dir.get()); }
  bool done() const { return next >= entries.size(); }
};

struct Walker {
  bool recursive;
  std::size_t max_files;
  WalkState& state;
  const ModuleCtx& ctx;
  std::vector<Frame> stack{};
  std::size_t open = 0;

  void no_access(const std::string& path) {
    ++state.no_access;
    if (state.no_access_paths.size() < kMaxNoAccessPaths) state.no_access_paths.push_back(path);
  }

  // Lists the open folder `fd` (taken over here) onto the stack.
  void push(int fd, std::string name, std::string path) {
    struct stat st {};
    DIR* d = ::fstat(fd, &st) == 0 ? ::fdopendir(fd) : nullptr;
    if (d == nullptr) {
      ::close(fd);
      return;
    }
    Frame f{std::move(name), std::move(path), util::collect_dir_entries(d), 0, DirPtr(d), st.st_dev, st.st_ino};
    std::sort(f.entries.begin(), f.entries.end(),
              [](const util::DirEntry& a, const util::DirEntry& b) { return a.name < b.name; });
    stack.push_back(std::move(f));
    ++open;
    close_extra();
  }

  // Closes the open folders nearest the root (never the root itself) while more than the bound are open.
  void close_extra() {
    for (std::size_t i = 1; open > kMaxOpenFolders && i + 1 < stack.size(); ++i) {
      if (stack[i].dir) {
        stack[i].dir.reset();
        --open;
      }
    }
  }

  // Makes the top folder open again; false (its walk and those of the folders between given up) when one of them
  // is no longer there as the same folder.
  bool reopen_top() {
    std::size_t at = stack.size() - 1;
    while (!stack[at].dir) --at;  // the root stays open
    for (std::size_t i = at + 1; i < stack.size(); ++i) {
      Frame& f = stack[i];
      const int fd = ::openat(stack[i - 1].fd(), f.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st {};
      DIR* d = nullptr;
      if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == f.dev && st.st_ino == f.ino) d = ::fdopendir(fd);
      if (d == nullptr) {
        if (fd >= 0) ::close(fd);
        for (std::size_t j = i; j < stack.size(); ++j) stack[j].next = stack[j].entries.size();
        return false;
      }
      f.dir.reset(d);
      ++open;
      close_extra();
    }
    return true;
  }

  std::optional<std::string> run() {
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.done()) {
        if (top.dir) --open;
        stack.pop_back();
        continue;
      }
      if (!top.dir && !reopen_top()) continue;
      const util::DirEntry& e = top.entries[top.next++];
      const int dfd = top.fd();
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
        if (auto r = check_cancel(ctx); !r) return r.error().message;
        std::string path = join_path(top.path, e.name);
        const int fd = ::openat(dfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          if (is_permission_error(errno)) no_access(path);
          continue;
        }
        push(fd, e.name, std::move(path));  // `top` and `e` are not used past this
      } else if (type == DT_REG) {
        if (state.files.size() >= max_files) {
          state.truncated = true;
          return std::nullopt;
        }
        if (!have_stat && ::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;  // replaced since the listing
        state.files.push_back(ListedFile{join_path(top.path, e.name), static_cast<std::uint64_t>(st.st_size)});
      }
    }
    return std::nullopt;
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
  w.push(fd, "", root);
  return w.run();
}

}  // namespace pontra::modules::travok
