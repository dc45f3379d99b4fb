#include "engine/identity/identity_key.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "crypto/primitives.hpp"
#include "engine/log/log.hpp"

namespace pontra::identity {
namespace {

constexpr std::string_view kTarget = "krv_crypto::identity";
// A valid file is 64 digits and some white space; anything far larger is damaged and is not read whole.
constexpr std::size_t kMaxKeyFile = 4096;

Error os_error(int err) { return Error(std::system_category().message(err), err); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

int fsync_retrying(int fd) {
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// Reads the file; ENOENT comes back as the error so that the caller can create it.
Result<std::string> read_key_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error(errno));
  std::string text;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxKeyFile) break;
  }
  return text;
}

Result<crypto::IdentityKey> load(const std::filesystem::path& path) {
  auto text = read_key_file(path);
  if (!text) return fail(std::move(text).error());
  auto key = crypto::parse_identity_key_file(*text);
  crypto::wipe(text->data(), text->size());
  if (!key) return fail(std::move(key).error());
  return std::move(key).value();
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) return fail("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes the seed to a private temporary file beside the target, flushes it and only then links it under the
// final name, so a torn write never leaves a damaged key behind and an existing file is never replaced.
Result<void> create_key_file(const std::filesystem::path& path, std::string_view content) {
  std::string tmp = (path.parent_path() / ".identity.key.XXXXXX").string();
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error(errno));
  auto cleanup = [&] { ::unlink(tmp.c_str()); };

  Result<void> written = ::fchmod(fd.get(), 0600) == 0 ? write_all(fd.get(), content) : fail(os_error(errno));
  if (written && fsync_retrying(fd.get()) != 0) written = fail(os_error(errno));
  if (written && ::close(fd.release()) != 0) written = fail(os_error(errno));
  if (!written) {
    cleanup();
    return written;
  }
  int rc = ::link(tmp.c_str(), path.c_str());
  int link_errno = errno;
  cleanup();
  if (rc != 0) return fail(os_error(link_errno));

  // The new name must survive a crash as well as the content.
  Fd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) fsync_retrying(dir.get());
  return {};
}

}  // namespace

Result<crypto::IdentityKey> load_or_create_identity_key(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "identity.key";
  auto existing = load(path);
  if (existing || existing.error().sys_errno != ENOENT) return existing;

  auto key = crypto::generate_identity_key();
  if (!key) return fail(std::move(key).error());
  std::string content = crypto::identity_key_file_text(*key);
  auto created = create_key_file(path, content);
  crypto::wipe(content.data(), content.size());
  if (!created) {
    // Another creator got there first: the key it stored is the installation's key.
    if (created.error().sys_errno == EEXIST) return load(path);
    return fail(std::move(created).error());
  }
  log::info(kTarget, "nowy klucz tozsamosci: {}", crypto::short_key_id(key->public_key_text()));
  return std::move(key).value();
}

}  // namespace pontra::identity
