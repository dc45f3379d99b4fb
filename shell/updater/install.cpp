#include "shell/updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "crypto/primitives.hpp"
#include "engine/log/log.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/text.hpp"
#include "shell/updater/download.hpp"
#include "shell/updater/manifest.hpp"

namespace pontra::updater {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kInstallLog = "updater";
constexpr std::chrono::milliseconds kPoll{20};
constexpr std::string_view kStopped = "the installation was stopped";

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

std::string sys_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A directory removed with what it holds when dropped.
struct PrivateDir {
  fs::path path;
  PrivateDir() = default;
  explicit PrivateDir(fs::path p) : path(std::move(p)) {}
  PrivateDir(PrivateDir&& o) noexcept : path(std::exchange(o.path, {})) {}
  PrivateDir& operator=(PrivateDir&& o) noexcept {
    if (this != &o) {
      remove();
      path = std::exchange(o.path, {});
    }
    return *this;
  }
  ~PrivateDir() { remove(); }
  void remove() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
    path.clear();
  }
};

// mkdtemp makes the directory with mode 0700.
std::optional<PrivateDir> make_private_dir(const fs::path& folder, std::string_view prefix, int* err) {
  std::string templ = (folder / fmt::format("{}XXXXXX", prefix)).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    *err = errno;
    return std::nullopt;
  }
  return PrivateDir(fs::path(templ));
}

// Writes all of `bytes` to a new file (never following a link, never reusing a name), flushed to disk.
Result<void> write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(sys_text(errno), errno);
  util::UniqueFd owned(fd);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sys_text(errno), errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return fail(sys_text(errno), errno);
  return {};
}

struct Ran {
  int status = 0;
  std::string out;  // the standard output, when asked for
  bool exited_zero() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs one program under `control`: `input` (when given) written to its standard input, which is then closed; its
// standard output kept when `capture`. The caller wipes `input` and the output when they held a secret.
Result<Ran> run_under(const std::vector<std::string>& argv, const std::string* input, bool capture,
                      InstallControl& control) {
  if (control.stopped()) return fail(std::string(kStopped));
  util::ChildSpec spec;
  spec.argv = argv;
  spec.in = input ? util::ChildStdio::pipe : util::ChildStdio::null;
  spec.out = capture ? util::ChildStdio::pipe : util::ChildStdio::null;
  auto child = util::ChildProcess::start(spec);
  if (!child) return fail(std::move(child).error());
  if (input) {
    util::UniqueFd in = std::move(child->stdin_pipe());
    std::size_t done = 0;
    while (done < input->size()) {
      const ssize_t n = ::write(in.get(), input->data() + done, input->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the program closed its input; its exit status tells the rest
      done += static_cast<std::size_t>(n);
    }
  }
  Ran ran;
  util::UniqueFd out = capture ? std::move(child->stdout_pipe()) : util::UniqueFd();
  if (out.valid()) ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) | O_NONBLOCK);
  std::array<char, 4096> buf{};
  auto drain = [&] {
    for (;;) {
      const ssize_t n = ::read(out.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n == 0;
      if (ran.out.size() < 64 * 1024) ran.out.append(buf.data(), static_cast<std::size_t>(n));
    }
  };
  for (;;) {
    if (out.valid()) {
      pollfd p{out.get(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(kPoll.count()));
      if (drain()) out.reset();
    } else {
      if (auto status = child->wait_for(kPoll)) {
        ran.status = *status;
        break;
      }
    }
    if (control.stopped()) {
      child->kill();
      crypto::wipe(buf.data(), buf.size());
      crypto::wipe_text(ran.out);
      return fail(std::string(kStopped));
    }
    if (out.valid()) {
      if (auto status = child->try_wait()) {
        ran.status = *status;
        (void)drain();
        break;
      }
    }
  }
  crypto::wipe(buf.data(), buf.size());
  return ran;
}

// The user's password from zenity, else kdialog; none when neither gives one.
std::optional<std::string> ask_password(InstallControl& control) {
  const std::vector<std::vector<std::string>> dialogs = {
      {"zenity", "--password", "--title=Authentication Required", "--text=Enter your password to install the update:"},
      {"kdialog", "--password", "Enter your password to install the update:"},
  };
  for (const auto& argv : dialogs) {
    auto ran = run_under(argv, nullptr, true, control);
    if (!ran) continue;
    if (!ran->exited_zero()) {
      crypto::wipe_text(ran->out);
      continue;
    }
    std::string password(util::trim(ran->out));
    crypto::wipe_text(ran->out);
    return password;
  }
  return std::nullopt;
}

// The first candidate folder where a private directory can be made.
std::optional<PrivateDir> first_private_dir(const std::vector<fs::path>& folders, std::string_view prefix) {
  for (const fs::path& folder : folders) {
    int err = 0;
    if (auto dir = make_private_dir(folder, prefix, &err)) return dir;
    log::debug(kInstallLog, "failed to create a temporary directory in {}: {}", folder.string(), sys_text(err));
  }
  return std::nullopt;
}

Result<void> extract_appimage(std::span<const std::uint8_t> bytes, const fs::path& out_path, mode_t mode, bool* found) {
  *found = false;
  struct archive* a = archive_read_new();
  if (!a) return fail("cannot read the archive");
  struct Closer {
    struct archive* a;
    ~Closer() { archive_read_free(a); }
  } closer{a};
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) return fail(archive_error_string(a));
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(archive_error_string(a));
    const char* name = archive_entry_pathname(entry);
    if (!name || archive_entry_filetype(entry) != AE_IFREG || fs::path(name).extension() != ".AppImage") continue;
    *found = true;
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(sys_text(errno), errno);
    util::UniqueFd owned(fd);
    const int data = archive_read_data_into_fd(a, fd);
    if (data != ARCHIVE_OK && data != ARCHIVE_WARN) return fail(archive_error_string(a));
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return fail(sys_text(errno), errno);
    return {};
  }
}

// The Version field of a deb package's control data.
Result<std::string> deb_version(const fs::path& package, InstallControl& control) {
  auto field = run_under({"dpkg-deb", "-f", package.string(), "Version"}, nullptr, true, control);
  if (!field) return fail(std::move(field).error());
  if (!field->exited_zero()) return fail("the package's version cannot be read");
  return std::string(util::trim(field->out));
}

}  // namespace

void InstallControl::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
}

bool InstallControl::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool is_deb_package(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 21 && starts_with(bytes, "!<arch>\ndebian-binary");
}
bool is_rpm_package(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 97 && starts_with(bytes, "\xED\xAB\xEE\xDB");
}
bool is_gzip_stream(std::span<const std::uint8_t> bytes) { return starts_with(bytes, "\x1F\x8B\x08"); }
bool is_elf_file(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 53 && starts_with(bytes,
                                           "\x7F"
                                           "ELF");
}

std::vector<fs::path> default_temp_folders() {
  std::vector<fs::path> out;
  std::error_code ec;
  if (fs::path tmp = fs::temp_directory_path(ec); !ec) out.push_back(tmp);
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') {
    out.emplace_back(cache);
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    out.push_back(fs::path(home) / ".cache");
  }
  if (fs::path exe = fs::read_symlink("/proc/self/exe", ec); !ec) out.push_back(exe.parent_path());
  return out;
}

Result<void> install_with_package_tool(std::span<const std::uint8_t> bytes, std::string_view tool,
                                       std::string_view action, std::string_view extension,
                                       const std::optional<std::string>& expected_version,
                                       const std::vector<fs::path>& folders, InstallControl& control) {
  std::optional<PrivateDir> dir = first_private_dir(folders, fmt::format("pontra-update-{}-", extension));
  if (!dir) return fail("failed to create temporary directory");
  const fs::path package = dir->path / fmt::format("package.{}", extension);
  if (auto written = write_new_file(package, bytes, 0600); !written) return written;

  if (expected_version) {
    auto own = deb_version(package, control);
    if (!own) return fail(std::move(own).error());
    if (!same_version(*own, *expected_version)) return fail(version_mismatch_text(*own, *expected_version));
  }

  const std::string c(tool), a(action), path = package.string();
  auto pkexec = run_under({"pkexec", c, a, path}, nullptr, false, control);
  if (pkexec && pkexec->exited_zero()) {
    log::debug(kInstallLog, "installed {} with pkexec", path);
    return {};
  }
  if (control.stopped()) return fail(std::string(kStopped));

  if (std::optional<std::string> password = ask_password(control); password && !password->empty()) {
    // Sized once, so no reallocation leaves a copy behind.
    std::string input;
    input.reserve(password->size() + 1);
    input.append(*password).push_back('\n');
    crypto::wipe_text(*password);
    auto sudo = run_under({"sudo", "-S", c, a, path}, &input, false, control);
    crypto::wipe_text(input);
    if (sudo && sudo->exited_zero()) {
      log::debug(kInstallLog, "installed {} with GUI sudo", path);
      return {};
    }
  }
  if (control.stopped()) return fail(std::string(kStopped));

  auto sudo = run_under({"sudo", c, a, path}, nullptr, false, control);
  if (!sudo) return fail(std::move(sudo).error());
  if (!sudo->exited_zero()) return fail("Failed to install package");
  log::debug(kInstallLog, "installed {} with sudo", path);
  return {};
}

Result<void> replace_appimage(std::span<const std::uint8_t> bytes, const fs::path& target,
                              const std::vector<fs::path>& folders) {
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return fail(sys_text(errno), errno);
  std::optional<PrivateDir> dir;
  fs::path current;
  for (const fs::path& folder : folders) {
    int err = 0;
    std::optional<PrivateDir> made = make_private_dir(folder, "pontra-appimage-", &err);
    if (!made) {
      log::debug(kInstallLog, "failed to create a temporary directory in {}: {}", folder.string(), sys_text(err));
      continue;
    }
    struct stat st {};
    if (::stat(made->path.c_str(), &st) != 0 || st.st_dev != old.st_dev) continue;
    if (::chmod(made->path.c_str(), 0700) != 0) return fail(sys_text(errno), errno);
    const fs::path moved = made->path / "current_app.AppImage";
    if (::rename(target.c_str(), moved.c_str()) != 0) {
      if (errno == EXDEV) continue;
      return fail(sys_text(errno), errno);
    }
    dir = std::move(made);
    current = moved;
    break;
  }
  if (!dir) return fail("temp directory is not on the same mount point as the app");

  // The new program is written under a name of its own beside the target and renamed into place whole.
  const fs::path fresh = target.parent_path() / fmt::format(".{}.new", target.filename().string());
  std::error_code ignored;
  fs::remove(fresh, ignored);
  auto put_back = [&](std::string failure) -> Result<void> {
    fs::remove(fresh, ignored);
    if (::rename(current.c_str(), target.c_str()) != 0) return fail(sys_text(errno), errno);
    return fail(std::move(failure));
  };
  const mode_t mode = old.st_mode & 07777;
  if (is_gzip_stream(bytes)) {
    log::debug(kInstallLog, "extracting AppImage");
    bool found = false;
    auto extracted = extract_appimage(bytes, fresh, mode, &found);
    if (!extracted) return put_back(extracted.error().message);
    if (!found) return put_back("binary for the current target not found in the archive");
  } else {
    log::debug(kInstallLog, "rewriting AppImage");
    if (auto written = write_new_file(fresh, bytes, mode); !written) return put_back(written.error().message);
  }
  if (::rename(fresh.c_str(), target.c_str()) != 0) return put_back(sys_text(errno));
  return {};
}

bool can_install(std::string_view kind, const std::optional<fs::path>& appimage) {
  return kind == "deb" || kind == "rpm" || appimage.has_value();
}

namespace {

// `check_installable`, with the signature's verdict.
Result<SignatureVerdict> installable(const InstallRequest& r, InstallControl& control) {
  if (!r.bytes) return fail("no package");
  const std::span<const std::uint8_t> bytes(*r.bytes);
  auto verdict = check_signature(r.pubkey, r.signature, bytes, r.version);
  if (!verdict) return fail(std::move(verdict).error());
  if (r.kind == "deb") {
    if (!is_deb_package(bytes)) {
      log::warn(kInstallLog, "update is not a valid deb package");
      return fail("invalid updater binary format");
    }
  } else if (r.kind == "rpm") {
    if (!is_rpm_package(bytes)) return fail("invalid updater binary format");
  } else {
    if (!is_gzip_stream(bytes) && !is_elf_file(bytes)) {
      log::error(kInstallLog, "the update is neither an AppImage nor a compressed AppImage");
      return fail("invalid updater binary format");
    }
    if (!r.appimage) return fail("the running program is not an AppImage");
  }

  // Without a signed version an older signed package could be replayed under a newer manifest.
  if (!verdict->version_signed) {
    if (r.kind != "deb") return fail("the update's signature names no version");
    const std::vector<fs::path> folders = r.temp_folders.empty() ? default_temp_folders() : r.temp_folders;
    std::optional<PrivateDir> dir = first_private_dir(folders, "pontra-update-check-");
    if (!dir) return fail("failed to create temporary directory");
    const fs::path package = dir->path / "package.deb";
    if (auto written = write_new_file(package, bytes, 0600); !written) return fail(std::move(written).error());
    auto own = deb_version(package, control);
    if (!own) return fail(std::move(own).error());
    if (!same_version(*own, r.version)) return fail(version_mismatch_text(*own, r.version));
  }
  auto announced = read_version(r.version);
  auto running = read_version(r.running_version);
  if (!announced || !running) return fail("the update's version cannot be compared with the running one");
  if (compare_versions(*announced, *running) != std::strong_ordering::greater) {
    return fail(fmt::format("the update {} is not newer than the running version {}", version_text(*announced),
                            version_text(*running)));
  }
  return verdict;
}

}  // namespace

Result<void> check_installable(const InstallRequest& r, InstallControl& control) {
  auto verdict = installable(r, control);
  if (!verdict) return fail(std::move(verdict).error());
  return {};
}

Result<void> install_package(const InstallRequest& r, InstallControl& control) {
  auto verdict = installable(r, control);
  if (!verdict) return fail(std::move(verdict).error());
  const std::span<const std::uint8_t> bytes(*r.bytes);
  const std::vector<fs::path> folders = r.temp_folders.empty() ? default_temp_folders() : r.temp_folders;
  if (r.kind == "deb") {
    // The file that is installed is checked itself when no signature names the version.
    std::optional<std::string> expected;
    if (!verdict->version_signed) expected = r.version;
    return install_with_package_tool(bytes, "dpkg", "-i", "deb", expected, folders, control);
  }
  if (r.kind == "rpm") return install_with_package_tool(bytes, "rpm", "-U", "rpm", std::nullopt, folders, control);
  return replace_appimage(bytes, *r.appimage, folders);
}

}  // namespace pontra::updater
