#pragma once

// Folder trees for the file-check module's tests, and a runner that repeats a piece of a test as the unprivileged
// user "nobody" (the tests run as root, for whom no permission is ever denied).

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "engine/util/json.hpp"
#include "support/temp_dir.hpp"
#include "travok_formats.hpp"

namespace pontra::test {

class Tree {
 public:
  Tree() { std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755)); }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view rel) const { return dir_ / std::string(rel); }

  // Writes `bytes` at `rel`, creating the folders on the way.
  Tree& file(std::string_view rel, std::string_view bytes) {
    const auto p = *this / rel;
    std::filesystem::create_directories(p.parent_path());
    put(p, bytes);
    return *this;
  }
  Tree& dir(std::string_view rel) {
    std::filesystem::create_directories(*this / rel);
    return *this;
  }
  Tree& link(std::string_view rel, const std::filesystem::path& target) {
    std::filesystem::create_symlink(target, *this / rel);
    return *this;
  }
  // {"path": the root} with the members of `extra` (a JSON object text) after it.
  json::Value args(std::string_view extra = "{}") const {
    json::Value v = *json::parse(extra);
    v.if_object()->insert(v.if_object()->begin(), json::Member("path", json::Value(root().string())));
    return v;
  }

 private:
  TempDir dir_;
};

// The text `fn` answers when run in a child process; "child failed" when the child did not end well.
inline std::string in_child(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = fn();
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) ::_exit(4);
      p += n;
      left -= std::size_t(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

// The text `fn` answers when run in a child process that dropped to nobody; "child failed" when it could not.
inline std::string as_nobody(const std::function<std::string()>& fn) {
  return in_child([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    return fn();
  });
}

// A PNG whose image data chunk fails its checksum: damage of a known kind.
inline std::string damaged_png() {
  std::string p = png(2, 2);
  p[43] = char(p[43] ^ 0x55);
  return p;
}

}  // namespace pontra::test
