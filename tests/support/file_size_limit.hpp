#pragma once

// The process's file size limit set for a while, a stand-in for a disk that fills up: writes past it fail with
// EFBIG instead of ending the process (SIGXFSZ is ignored meanwhile). Both are restored when the object goes.

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace pontra::test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uintmax_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ok_ = ::sigaction(SIGXFSZ, &ignore, &previous_) == 0 && ::getrlimit(RLIMIT_FSIZE, &saved_) == 0;
    if (!ok_) return;
    rlimit limited = saved_;
    limited.rlim_cur = static_cast<rlim_t>(bytes);
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~FileSizeLimit() { lift(); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  bool ok() const { return ok_; }
  // Restores the limit and the signal before the object goes.
  void lift() {
    if (lifted_) return;
    lifted_ = true;
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &previous_, nullptr);
  }

 private:
  struct sigaction previous_ {};
  rlimit saved_{};
  bool ok_ = false;
  bool lifted_ = false;
};

}  // namespace pontra::test
