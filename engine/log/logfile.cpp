#include "engine/log/logfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "engine/util/utf8.hpp"

namespace pontra::log {
namespace {

#if defined(__linux__)
constexpr const char* kOsName = "linux";
#else
#error "only Linux is supported"
#endif
#if defined(__x86_64__)
constexpr const char* kArchName = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArchName = "aarch64";
#else
constexpr const char* kArchName = "unknown";
#endif

struct DirectorySlot {
  std::mutex mu;
  std::optional<std::filesystem::path> dir;
};

DirectorySlot& directory_slot() {
  static DirectorySlot slot;
  return slot;
}

Result<void> dir_failed(int err) { return fail(std::error_code(err, std::system_category()).message(), err); }

// Makes `dir` and its missing parents 0700 whatever the umask, and sets `dir` itself to 0700: the logs tell what
// the program did, so nobody else may read them or swap the folder they are in.
Result<void> make_private_dir(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0) {
      if (::chmod(at.c_str(), 0700) != 0) return dir_failed(errno);
    } else if (errno != EEXIST) {
      return dir_failed(errno);
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return dir_failed(errno);
  if (!S_ISDIR(st.st_mode)) return dir_failed(ENOTDIR);
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return dir_failed(errno);
  return {};
}

// Reads the tail of one file; nullopt when it cannot be opened or read.
std::optional<std::string> read_tail(const std::filesystem::path& file, std::size_t budget) {
  // O_NONBLOCK keeps a FIFO planted under the log name from stalling the reader; regular files ignore it.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const bool cut = size > budget;
  if (cut && ::lseek(fd, static_cast<off_t>(size - budget), SEEK_SET) < 0) return std::nullopt;

  // Bounded by what fstat saw, so a large budget never allocates more than the file holds.
  const std::size_t want = cut ? budget : static_cast<std::size_t>(size);
  std::string bytes(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, bytes.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  if (cut) {
    if (const auto lf = bytes.find('\n'); lf != std::string::npos) bytes.erase(0, lf + 1);
  }
  return util::utf8_lossy(bytes);
}

}  // namespace

std::filesystem::path log_dir_for_home(std::string_view home) {
  return std::filesystem::path(home) / ".local" / "state" / "dunmar-remote" / "logs";
}

std::filesystem::path log_dir() {
  const char* home = std::getenv("HOME");
  return log_dir_for_home(home != nullptr ? home : "");
}

std::optional<std::filesystem::path> log_directory() {
  DirectorySlot& slot = directory_slot();
  std::lock_guard lock(slot.mu);
  return slot.dir;
}

Result<void> logfile_init(const std::filesystem::path& dir) {
  if (auto made = make_private_dir(dir); !made) return made;

  {
    DirectorySlot& slot = directory_slot();
    std::lock_guard lock(slot.mu);
    if (!slot.dir) slot.dir = dir;
  }

  const char* filter = std::getenv(kLevelVariable);
  const Level level = parse_level_filter(filter != nullptr ? std::optional<std::string_view>(filter) : std::nullopt);

  // The facade keeps the sink for the rest of the process, so a successfully installed logger is never freed.
  auto logger = std::make_unique<FileLogger>(dir / "krv.log", level);
  if (!install(logger.get())) return fail(std::string(kAlreadyInstalled));
  logger.release();
  set_max_level(level);
  if (level >= Level::info) info("krv_core::logfile", "krv-core 0.1.0 start ({} {})", kOsName, kArchName);
  return {};
}

std::vector<LogTail> read_log_tail_in(const std::filesystem::path& dir, std::size_t budget) {
  std::vector<LogTail> out;
  for (const char* label : {"krv.log", "krv.log.1", "agent/krv.log", "agent/krv.log.1"}) {
    if (auto text = read_tail(dir / label, budget)) out.push_back(LogTail{label, std::move(*text)});
  }
  return out;
}

std::vector<LogTail> read_log_tail(std::size_t budget) {
  const auto dir = log_directory();
  if (!dir) return {};
  return read_log_tail_in(*dir, budget);
}

}  // namespace pontra::log
