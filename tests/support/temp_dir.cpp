#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace pontra::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pontra-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// Sets or clears the immutable attribute of a folder; whether it took.
bool set_immutable(const std::filesystem::path& dir, bool on) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

}  // namespace

LockedFolder::LockedFolder(std::filesystem::path dir) : dir_(std::move(dir)) {
  if (::geteuid() == 0) {
    immutable_ = set_immutable(dir_, true);
    held_ = immutable_;
  } else {
    held_ = ::chmod(dir_.c_str(), 0555) == 0;
  }
}

LockedFolder::~LockedFolder() { release(); }

void LockedFolder::release() {
  if (!held_) return;
  if (immutable_) {
    (void)set_immutable(dir_, false);
  } else {
    (void)::chmod(dir_.c_str(), 0700);
  }
  held_ = false;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace pontra::test
