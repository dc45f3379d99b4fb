#pragma once

// A stub "pacat" for the player's tests: a bash script in a folder put first on PATH, which records its name and
// arguments ("args", one a line), its process id ("pid") and then runs a given body.

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/eventually.hpp"

namespace pontra::media::test {

// PATH with `dir` first (or alone) for the children started while the object lives.
class PathFirst {
 public:
  explicit PathFirst(const std::filesystem::path& dir, bool only = false)
      : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    const std::string path = only ? dir.string() : dir.string() + ":" + old_;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathFirst() { ::setenv("PATH", old_.c_str(), 1); }
  PathFirst(const PathFirst&) = delete;
  PathFirst& operator=(const PathFirst&) = delete;

 private:
  std::string old_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::uintmax_t size_of(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

// True once `pid` is neither running nor a zombie.
inline bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Writes `dir`/pacat running `body` after its records.
inline void write_pacat_stub(const std::filesystem::path& dir, const std::string& body) {
  const auto script = dir / "pacat";
  std::ofstream out(script);
  out << "#!/bin/bash\n"
      << "basename \"$0\" > '" << (dir / "args").string() << "'\n"
      << "printf '%s\\n' \"$@\" >> '" << (dir / "args").string() << "'\n"
      << "echo $$ > '" << (dir / "pid").string() << "'\n"
      << body << "\n";
  out.close();
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

// The stub's process id once it has written it; 0 when it has not within the limit.
inline pid_t pacat_stub_pid(const std::filesystem::path& dir) {
  if (!pontra::test::eventually([&] { return size_of(dir / "pid") > 0 && read_file(dir / "pid").back() == '\n'; }))
    return 0;
  return static_cast<pid_t>(std::atoi(read_file(dir / "pid").c_str()));
}

}  // namespace pontra::media::test
