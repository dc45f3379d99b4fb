#include "engine/transfer/copy_into.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "engine/transfer/records.hpp"
#include "engine/util/dir_entries.hpp"

namespace pontra::transfer {

namespace fs = std::filesystem;

namespace {

std::mutex& copy_lock() {
  static std::mutex mu;
  return mu;
}

Unexpected<Error> copy_sys_fail(int err) { return fail(std::strerror(err), err); }

bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

bool plain_name(const fs::path& name) {
  const auto& s = name.native();
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

// A hidden name in `dest` for a copy under construction.
fs::path copy_temp_path(const fs::path& dest) {
  static std::mt19937_64 gen{std::random_device{}()};
  for (;;) {
    char buf[40];
    std::snprintf(buf, sizeof buf, ".krv-copy-%016llx", static_cast<unsigned long long>(gen()));
    auto p = dest / buf;
    if (!entry_exists(p)) return p;
  }
}

Result<void> copy_file_bytes(int in, int out, const fs::path& target, const FsFault& fault) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return copy_sys_fail(errno);
    }
    if (n == 0) return {};
    if (int err = injected_errno(fault, "copy_write", target); err != 0) return copy_sys_fail(err);
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return copy_sys_fail(errno);
      }
      off += w;
    }
  }
}

}  // namespace

std::string free_name_candidate(std::string_view name, bool folder, std::uint64_t n) {
  const auto dot = name.rfind('.');
  const bool no_ext = folder || dot == std::string_view::npos || dot == 0 || name == "..";
  std::string out;
  if (no_ext) {
    out.append(name);
    out += " (" + std::to_string(n) + ")";
  } else {
    out.append(name.substr(0, dot));
    out += " (" + std::to_string(n) + ").";
    out.append(name.substr(dot + 1));
  }
  return out;
}

fs::path next_free_path(const fs::path& folder, std::string_view name, bool is_folder) {
  auto first = folder / std::string(name);
  if (!entry_exists(first)) return first;
  for (std::uint64_t n = 1;; ++n) {
    auto p = folder / free_name_candidate(name, is_folder, n);
    if (!entry_exists(p)) return p;
  }
}

Result<void> copy_tree(const fs::path& source, const fs::path& target, const FsFault& fault) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return copy_sys_fail(errno);
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(target.c_str(), 0777) != 0) return copy_sys_fail(errno);
    DIR* d = ::opendir(source.c_str());
    if (d == nullptr) return copy_sys_fail(errno);
    int read_err = 0;
    const auto entries = util::collect_dir_entries(d, &read_err);
    ::closedir(d);
    if (read_err != 0) return copy_sys_fail(read_err);
    for (const auto& e : entries) {
      if (auto r = copy_tree(source / e.name, target / e.name, fault); !r) return r;
    }
    return {};
  }
  if (!S_ISREG(st.st_mode)) return {};  // links and special files stay behind
  if (int err = injected_errno(fault, "copy_open", target); err != 0) return copy_sys_fail(err);
  const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return copy_sys_fail(errno);
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return copy_sys_fail(err);
  }
  auto copied = copy_file_bytes(in, out, target, fault);
  ::close(in);
  if (::close(out) != 0 && copied) copied = copy_sys_fail(errno);
  return copied;
}

Result<std::vector<fs::path>> unique_copy_into(const std::vector<fs::path>& sources, const fs::path& dest,
                                               const FsFault& fault) {
  std::lock_guard lock(copy_lock());
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail(ec.message(), ec.value());
  std::vector<fs::path> out;
  for (const auto& source : sources) {
    const auto name = source.filename();
    if (!plain_name(name)) return fail("invalid input", EINVAL);
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) return copy_sys_fail(errno);
    const bool is_folder = S_ISDIR(st.st_mode);
    std::optional<fs::path> copied;  // the complete copy under its hidden name
    for (;;) {
      auto target = next_free_path(dest, name.native(), is_folder);
      if (int err = injected_errno(fault, "move", target); err != 0) return copy_sys_fail(err);
      const fs::path& from = copied ? *copied : source;
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        out.push_back(std::move(target));
        break;
      }
      const int err = errno;
      if (err == EEXIST) continue;  // taken since the choice: the next free name
      if (copied) {
        remove_tree_nofollow(*copied);
        return copy_sys_fail(err);
      }
      // Another file system (or a rename refused for another reason): copy under a hidden name first.
      auto temp = copy_temp_path(dest);
      if (auto r = copy_tree(source, temp, fault); !r) {
        remove_tree_nofollow(temp);
        return fail(r.error());
      }
      if (!entry_exists(temp)) break;  // nothing that can be copied
      copied = std::move(temp);
    }
  }
  return out;
}

}  // namespace pontra::transfer
