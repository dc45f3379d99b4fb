#pragma once

// Shared by the codec tests: Debian's codec library as test data, a thread starter that queues jobs for the test
// to run, and a log sink that keeps every record.

#include <bzlib.h>
#include <fcntl.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/capture/openh264_lib.hpp"
#include "engine/log/log.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::capture::test {

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Debian's build of the library, read once.
inline const std::vector<std::uint8_t>& system_library() {
  static const std::vector<std::uint8_t> bytes = read_bytes(PONTRA_TEST_OPENH264_SO);
  return bytes;
}

inline std::vector<std::uint8_t> bz2_compress(const std::vector<std::uint8_t>& in) {
  std::vector<char> out(in.size() + in.size() / 100 + 1024);
  auto len = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                               static_cast<unsigned>(in.size()), 9, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2 compression failed");
  return {out.begin(), out.begin() + len};
}

// Collects the jobs the library state would start as threads; the test runs them when it wants.
class QueuedSpawner {
 public:
  std::function<void(std::function<void()>)> fn() {
    return [this](std::function<void()> job) {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    };
  }
  std::size_t pending() {
    std::lock_guard lock(mu_);
    return jobs_.size();
  }
  // Runs the oldest job only; jobs it queues wait.
  void run_one() {
    std::function<void()> job;
    {
      std::lock_guard lock(mu_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.erase(jobs_.begin());
    }
    job();
  }
  // Runs jobs until none is left, those they queue included.
  void run_all() {
    while (pending() > 0) run_one();
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> jobs_;
};

using pontra::test::LogCapture;
using pontra::test::LogRecord;

// A library state over a temporary data folder, with a manual clock and queued threads.
struct LibFixture {
  pontra::test::TempDir dir;
  util::ManualClock clock;
  QueuedSpawner spawner;
  std::string digest = sha256_hex(system_library());

  H264LibConfig config() {
    H264LibConfig c;
    c.system_sonames.clear();  // the vendor's file only, whatever the system has
    c.sha256 = digest;
    c.data_dir = [root = dir.path()] { return std::optional(root); };
    c.clock = &clock;
    c.spawn = spawner.fn();
    // Nothing listens on port 1 of loopback: a download started here fails at once.
    c.download.host = "127.0.0.1";
    c.download.port = 1;
    return c;
  }
  std::filesystem::path library_path() const { return dir.path() / "codecs" / std::string(kOpenH264FileName); }
  void install_library() const { write_bytes(library_path(), system_library()); }

  // The loader knows a loaded object by its file's device and inode, and the library stays loaded after its test.
  // A descriptor kept open for the rest of the process keeps that inode from going to a later test's file, which
  // the loader would otherwise take for the loaded library.
  ~LibFixture() {
    const int fd = ::open(library_path().c_str(), O_RDONLY | O_CLOEXEC);
    (void)fd;
  }
};

}  // namespace pontra::capture::test
