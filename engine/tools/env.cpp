#include "engine/tools/env.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "appconfig/hosts.hpp"
#include "engine/tools/dirs.hpp"
#include "engine/util/child_process.hpp"
#include "engine/util/dir_entries.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::tools {
namespace {

using Failure = Unexpected<std::string>;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

constexpr std::string_view kCommandFailed = "polecenie nie powiodlo sie";

// One removal attempt: a link itself, a folder with everything in it; a plain file is refused (ENOTDIR).
std::error_code remove_tree_once(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return {errno, std::generic_category()};
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return {ENOTDIR, std::generic_category()};
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return ec;
}

// Whether an archive entry's name stays inside the target folder.
bool safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  long depth = 0;
  std::size_t at = 0;
  while (at <= name.size()) {
    const std::size_t end = std::min(name.find_first_of("/\\", at), name.size());
    const std::string_view part = name.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
  std::string error() const {
    const char* e = archive_error_string(a);
    return e ? e : "unknown error";
  }
};

ToolResult<void> make_dirs(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  if (ec) return Failure(ec.message());
  return {};
}

// Copies the entry's data to `fd`, at most `limit` bytes; the bytes written, or the error text.
ToolResult<std::uint64_t> copy_entry(ArchiveReader& r, int fd, std::uint64_t limit) {
  std::uint64_t written = 0;
  char buf[65536];
  while (written < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - written));
    const la_ssize_t n = archive_read_data(r.a, buf, want);
    if (n < 0) return Failure("zip: " + r.error());
    if (n == 0) break;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(fd, buf + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Failure(errno_text(w < 0 ? errno : EIO));
      done += static_cast<std::size_t>(w);
    }
    written += static_cast<std::uint64_t>(n);
  }
  return written;
}

std::optional<std::string> env_lookup(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

bool ProcessWatch::alive() const noexcept {
  if (pid_ == 0) return false;
  if (::kill(pid_, 0) == 0) return true;
  return errno == EPERM;
}

LinuxToolEnvConfig default_tool_env_config(std::string app_version) {
  LinuxToolEnvConfig c;
  c.tool_host = std::string(appconfig::tools_host());
  c.public_key = std::string(appconfig::tools_public_key());
  c.client = [version = std::move(app_version)] { return https_tool_client(version); };
  return c;
}

ToolResult<std::filesystem::path> LinuxToolEnv::run_root() {
  auto dir = canonical_tools_dir();
  if (!dir) return Failure("no_data_dir");
  return *dir / "run";
}

ToolResult<void> LinuxToolEnv::create_dir(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto made = make_dirs(path.parent_path()); !made) return made;
  }
  if (::mkdir(path.c_str(), 0777) != 0) return Failure(errno_text(errno));
  return {};
}

ToolResult<void> LinuxToolEnv::create_private_dir(const std::filesystem::path& path) {
  if (auto made = create_dir(path); !made) return made;
  (void)::chmod(path.c_str(), 0700);
  return {};
}

ToolResult<void> LinuxToolEnv::check_signer(const std::filesystem::path&, const ExpectedSigner& signer) {
  if (signer.kind == SignerKind::authenticode) return Failure("Authenticode tylko na Windows");
  return Failure("Developer ID tylko na macOS");
}

ToolResult<std::filesystem::path> LinuxToolEnv::install_payload(PayloadKind kind, const std::string& entry,
                                                                const std::filesystem::path& payload,
                                                                const std::filesystem::path& target) {
  switch (kind) {
    case PayloadKind::file: {
      const std::filesystem::path dest = target / entry;
      std::error_code ec;
      std::filesystem::copy_file(payload, dest, std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) return Failure(ec.message());
      (void)::chmod(dest.c_str(), 0700);
      return dest;
    }
    case PayloadKind::installer:
      return Failure("os_unsupported");
    case PayloadKind::zip: {
      auto app = extract_zip(payload, target / "app");
      if (!app) return Failure(std::move(app).error());
      return *app / entry;
    }
  }
  return Failure("os_unsupported");
}

ToolResult<ToolChild> LinuxToolEnv::launch_tool(const std::filesystem::path& exe, const std::string& arg,
                                                const std::vector<std::pair<std::string, std::string>>& env) {
  // The tool works in the folder it was installed to.
  const std::filesystem::path cwd = exe.has_parent_path() ? exe.parent_path() : std::filesystem::path(".");
  return tool_program_start(arg, exe, cwd, env);
}

std::optional<std::string> LinuxToolEnv::read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

ToolResult<ToolDownload> LinuxToolEnv::fetch_manifest(const ToolSource& source) {
  std::unique_ptr<ToolHttpClient> client = config_.client ? config_.client() : nullptr;
  if (!client) return Failure("no_internet");
  return fetch_tool_manifest(*client, source, std::nullopt, config_.public_key, config_.tool_host);
}

std::optional<std::filesystem::path> LinuxToolEnv::resolve_path(const std::string& path_template) {
  std::optional<std::filesystem::path> home;
  if (const char* h = std::getenv("HOME")) home = std::filesystem::path(h);
  return expand_path_template(path_template, home, env_lookup);
}

bool LinuxToolEnv::path_present(const Location& location) {
  const auto* t = std::get_if<PathTemplate>(&location);
  if (t == nullptr) return false;
  const auto path = resolve_path(t->text);
  if (!path) return false;
  struct stat st {};
  return ::lstat(path->c_str(), &st) == 0;
}

ToolResult<void> LinuxToolEnv::run_cleanup_action(const CleanupAction& action) {
  const auto result = [](bool ok) -> ToolResult<void> {
    if (ok) return {};
    return Failure(std::string(kCommandFailed));
  };
  if (const auto* p = std::get_if<cleanup::Path>(&action)) {
    const auto path = resolve_path(p->path_template);
    if (!path) return Failure("zla sciezka");
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) return {};
    if (S_ISDIR(st.st_mode)) return result(remove_tree_retrying(*path));
    if (::unlink(path->c_str()) != 0) return Failure(errno_text(errno));
    return {};
  }
  if (const auto* k = std::get_if<cleanup::RegKey>(&action))
    return result(run_quiet("reg.exe", {"delete", k->key, "/f"}));
  if (const auto* v = std::get_if<cleanup::RegValue>(&action))
    return result(run_quiet("reg.exe", {"delete", v->key, "/v", v->name, "/f"}));
  if (const auto* s = std::get_if<cleanup::Service>(&action)) {
    (void)run_quiet("sc.exe", {"stop", s->name});
    return result(run_quiet("sc.exe", {"delete", s->name}));
  }
  if (const auto* k = std::get_if<cleanup::KeychainItem>(&action))
    return result(run_quiet("/usr/bin/security", {"delete-generic-password", "-s", k->service}));
  if (const auto* r = std::get_if<cleanup::PrivacyReset>(&action))
    return result(run_quiet("/usr/bin/tccutil", {"reset", "All", r->bundle_id}));
  const auto& d = std::get<cleanup::DefaultsDomain>(action);
  return result(run_quiet("/usr/bin/defaults", {"delete", d.domain}));
}

std::optional<std::filesystem::path> expand_path_template(
    std::string_view t, const std::optional<std::filesystem::path>& home,
    const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  if (t.size() >= 2 && t.starts_with("~/")) {
    if (!home) return std::nullopt;
    return std::filesystem::path(home->native() + std::string(t.substr(1)));
  }
  std::string out;
  std::size_t at = 0;
  bool name = false;
  while (at <= t.size()) {
    const std::size_t end = std::min(t.find('%', at), t.size());
    const std::string piece(t.substr(at, end - at));
    at = end + 1;
    if (name) {
      const auto value = lookup(piece);
      if (!value || value->empty() || !util::is_valid_utf8(*value)) return std::nullopt;
      out += *value;
    } else {
      out += piece;
    }
    name = !name;
  }
  if (out.empty() || out.front() != '/') return std::nullopt;
  return std::filesystem::path(out);
}

bool remove_tree_retrying(const std::filesystem::path& path, const RetryOptions& options) {
  for (unsigned attempt = 0; attempt < options.attempts; ++attempt) {
    const std::error_code ec = options.remove ? options.remove(path) : remove_tree_once(path);
    if (!ec || ec == std::errc::no_such_file_or_directory) return true;
    if (options.sleep) {
      options.sleep(options.wait);
    } else {
      std::this_thread::sleep_for(options.wait);
    }
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0;
}

std::vector<std::filesystem::path> list_tree(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return out;
  const std::vector<util::DirEntry> entries = util::collect_dir_entries(dir);
  ::closedir(dir);
  for (const util::DirEntry& e : entries) {
    const std::filesystem::path p = folder / e.name;
    bool is_dir = e.type == DT_DIR;
    if (e.type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      auto below = list_tree(p);
      out.insert(out.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
    }
    out.push_back(p);
  }
  return out;
}

bool run_quiet(const std::string& program, const std::vector<std::string>& args) {
  util::ChildSpec spec;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.in = util::ChildStdio::null;
  spec.out = util::ChildStdio::null;
  spec.err = util::ChildStdio::null;
  auto child = util::ChildProcess::start(spec);
  if (!child) return false;
  const int status = child->wait();
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ToolResult<std::filesystem::path> extract_zip(const std::filesystem::path& archive_path,
                                              const std::filesystem::path& folder, std::uint64_t cap) {
  ArchiveReader r;
  if (r.a == nullptr) return Failure("zip: out of memory");
  archive_read_support_format_zip(r.a);
  if (archive_read_open_filename(r.a, archive_path.c_str(), 65536) != ARCHIVE_OK) return Failure("zip: " + r.error());
  std::uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(r.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return Failure("zip: " + r.error());
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    if (!safe_entry_name(name)) return Failure("zip: niebezpieczna sciezka " + name);
    std::string rel = name;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (name.back() == '/' || name.back() == '\\') {
      if (auto made = make_dirs(folder / rel); !made) return Failure(std::move(made).error());
      continue;
    }
    const std::filesystem::path dest = folder / rel;
    if (auto made = make_dirs(dest.parent_path()); !made) return Failure(std::move(made).error());
    const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Failure(errno_text(errno));
    // The reader gives every zip entry a mode: the recorded Unix one, or 0664 (0444 read-only) for DOS entries.
    (void)::fchmod(fd, archive_entry_perm(entry) & 0700);
    auto copied = copy_entry(r, fd, cap - std::min(total, cap) + 1);
    ::close(fd);
    if (!copied) return Failure(std::move(copied).error());
    total += *copied;
    if (total > cap) return Failure("zip: za duza tresc");
  }
  return folder;
}

}  // namespace pontra::tools
