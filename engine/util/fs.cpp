#include "engine/util/fs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

namespace pontra::util {
namespace {

Error os_error(std::string_view step, const std::filesystem::path& path, int err) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be `buf`; it is thread-safe either way.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return Error(fmt::format("{} {}: {}", step, path.string(), text), err);
}

// A random suffix for a temporary name; a process-wide counter when the random source fails, which the process
// and thread ids in the name still keep apart from every other writer.
std::uint64_t temp_nonce() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) v = counter.fetch_add(1);
  return v;
}

// Closes and removes the temporary file after a failed step; the step's error is the one reported.
void discard(int fd, const std::filesystem::path& tmp) {
  if (fd >= 0) ::close(fd);
  ::unlink(tmp.c_str());
}

int injected(const AtomicWriteOptions& options, std::string_view step) {
  return options.fault ? options.fault(step) : 0;
}

Result<void> write_all(int fd, const std::filesystem::path& tmp, const char* data, std::size_t size,
                       const AtomicWriteOptions& options) {
  while (size > 0) {
    if (const int err = injected(options, "write")) return fail(os_error("write", tmp, err));
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("write", tmp, errno));
    }
    if (n == 0) return fail(os_error("write", tmp, EIO));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<int> create_temp(const std::filesystem::path& path, std::filesystem::path& tmp,
                        const AtomicWriteOptions& options) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  if (!options.temp_path.empty() || options.process_temp) {
    tmp = options.temp_path.empty() ? process_temp_path(path, ::getpid()) : options.temp_path;
    ::unlink(tmp.c_str());
    if (const int err = injected(options, "create")) return fail(os_error("create", tmp, err));
    const int fd = ::open(tmp.c_str(), kFlags, 0600);
    if (fd < 0) return fail(os_error("create", tmp, errno));
    return fd;
  }
  // Each call writes under a name of its own, created exclusively, so concurrent writers of one target (threads
  // or processes) never share a half-written file; the last rename wins with a complete one.
  for (int attempt = 0;; ++attempt) {
    tmp = atomic_temp_path(path, ::getpid(), ::gettid(), temp_nonce());
    if (const int err = injected(options, "create")) return fail(os_error("create", tmp, err));
    const int fd = ::open(tmp.c_str(), kFlags, 0600);
    if (fd >= 0) return fd;
    const int err = errno;
    // EEXIST: the name belongs to a file that is not ours (a leftover, or a chance match); leave it, draw again.
    if (err != EEXIST || attempt == 7) return fail(os_error("create", tmp, err));
  }
}

Result<void> write_impl(const std::filesystem::path& path, const char* data, std::size_t size,
                        const AtomicWriteOptions& options) {
  const std::string& text = path.native();
  // The kernel would stop at the NUL and write a different file than the one named.
  if (text.find('\0') != std::string::npos) return fail(Error("path contains a NUL byte", EINVAL));
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return fail(os_error("write", path, EISDIR));

  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && options.own_parent) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(os_error("create folder", parent, ec.value()));
    if (::chmod(parent.c_str(), 0700) != 0) return fail(os_error("chmod", parent, errno));
  }

  std::filesystem::path tmp;
  auto created = create_temp(path, tmp, options);
  if (!created) return fail(std::move(created).error());
  const int fd = *created;

  if (auto written = write_all(fd, tmp, data, size, options); !written) {
    discard(fd, tmp);
    return written;
  }
  for (;;) {
    int err = injected(options, "fsync");
    if (err == 0 && ::fsync(fd) == 0) break;
    if (err == 0) err = errno;
    if (err == EINTR) continue;
    discard(fd, tmp);
    return fail(os_error("fsync", tmp, err));
  }
  int err = injected(options, "rename");
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    discard(fd, tmp);
    return fail(os_error("rename", path, err));
  }
  ::close(fd);
  return {};
}

}  // namespace

std::optional<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Read in growing steps, so a generous bound costs nothing for a small file. One byte more than allowed tells a
  // file of exactly `max_bytes` from a larger one.
  const std::size_t limit = max_bytes + 1;
  std::string text;
  std::size_t step = std::min<std::size_t>(limit, 64 * 1024);
  for (;;) {
    const std::size_t at = text.size();
    const std::size_t want = std::min(step, limit - at);
    text.resize(at + want);
    in.read(text.data() + at, static_cast<std::streamsize>(want));
    if (in.bad()) return std::nullopt;
    const auto got = static_cast<std::size_t>(in.gcount());
    text.resize(at + got);
    if (text.size() > max_bytes) return std::nullopt;
    if (got < want) return text;
    step *= 2;
  }
}

std::filesystem::path atomic_temp_path(const std::filesystem::path& path, pid_t pid, pid_t tid, std::uint64_t nonce) {
  std::filesystem::path tmp = path;
  tmp += fmt::format(".tmp{}.{}.{:016x}", pid, tid, nonce);
  return tmp;
}

std::filesystem::path process_temp_path(const std::filesystem::path& path, pid_t pid) {
  // The extension gives way to "tmp" and the process id: key.txt becomes key.tmp4242, a name without one (or a
  // hidden name such as .hidden) gets ".tmp4242" added.
  std::filesystem::path tmp = path;
  tmp.replace_extension(fmt::format("tmp{}", pid));
  return tmp;
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  return write_impl(path, bytes.data(), bytes.size(), AtomicWriteOptions{});
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  return write_impl(path, reinterpret_cast<const char*>(bytes.data()), bytes.size(), AtomicWriteOptions{});
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               const AtomicWriteOptions& options) {
  return write_impl(path, bytes.data(), bytes.size(), options);
}

bool is_private_dir(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

Result<std::filesystem::path> make_private_temp_dir(const std::filesystem::path& prefix) {
  std::string name = prefix.native() + "XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) return fail(os_error("mkdtemp", prefix, errno));
  return std::filesystem::path(std::move(name));
}

std::string_view io_error_kind(const Error& error) noexcept {
  switch (error.sys_errno) {
    case 0:
      break;
    case ENOENT:
      return "not_found";
    case EACCES:
    case EPERM:
      return "access_denied";
    case EEXIST:
      return "exists";
    case ENOSPC:
      return "no_space";
    default:
      return "io_error";
  }
  for (std::string_view code : {"not_found", "access_denied", "exists", "no_space"}) {
    if (error.message == code) return code;
  }
  return "io_error";
}

}  // namespace pontra::util
