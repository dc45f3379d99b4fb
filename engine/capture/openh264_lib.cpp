#include "engine/capture/openh264_lib.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "crypto/encoding.hpp"
#include "crypto/primitives.hpp"
#include "engine/log/log.hpp"

namespace pontra::capture {
namespace {

constexpr std::string_view kTarget = "h264lib";

// Reads the whole file behind an open descriptor; false on any read failure.
bool read_all(int fd, std::vector<std::uint8_t>& out) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.insert(out.end(), buf, buf + n);
  }
}

// The entry points of a loaded handle, each with its address or the loader's text.
OpenH264Library::Slots resolve_entries(void* handle) {
  OpenH264Library::Slots slots;
  for (std::size_t i = 0; i < kOpenH264EntryNames.size(); ++i) {
    dlerror();
    void* addr = dlsym(handle, kOpenH264EntryNames[i]);
    const char* err = dlerror();
    if (err != nullptr || addr == nullptr)
      slots[i] = std::string(err != nullptr ? err : "symbol is null");
    else
      slots[i] = addr;
  }
  return slots;
}

std::string loader_error() {
  const char* err = dlerror();
  return err != nullptr ? err : "dlopen failed, but system did not report the error";
}

// A folder or file that belongs to `owner` and that no one else may write.
bool owned_unwritable(const struct stat& st, unsigned owner) {
  return st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string openh264_unsupported_text(const openh264::Version& v) {
  return fmt::format("OpenH264 {}.{}.{}: nieznany uklad struktur biblioteki", v.major, v.minor, v.revision);
}

// The vendor publishes the build beside its digest; this value must be that digest. A file that does not match is
// deleted and fetched again, so a wrong value only keeps the library from being used.
const std::string_view kOpenH264Sha256 = "2f0cde7c6a6abcf5cae76942894ea42897fa677bce4ed6c91a24dd1b041d5f04";

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return crypto::hex_encode(crypto::sha256(bytes)); }

OpenH264Library::OpenH264Library(OpenH264Library&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), slots_(std::move(other.slots_)) {}

OpenH264Library& OpenH264Library::operator=(OpenH264Library&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    slots_ = std::move(other.slots_);
  }
  return *this;
}

OpenH264Library::~OpenH264Library() {
  if (handle_ != nullptr) dlclose(handle_);
}

Result<void*> OpenH264Library::entry(OpenH264Entry which) const {
  const auto& slot = slots_[static_cast<std::size_t>(which)];
  if (const auto* addr = std::get_if<void*>(&slot)) return *addr;
  return fail(fmt::format("OpenH264: brak funkcji {} ({})", kOpenH264EntryNames[static_cast<std::size_t>(which)],
                          std::get<std::string>(slot)));
}

std::optional<openh264::Version> OpenH264Library::version() const {
  auto fn = entry(OpenH264Entry::codec_version_ex);
  if (!fn) return std::nullopt;
  openh264::Version v;
  reinterpret_cast<openh264::GetVersionExFn> (*fn)(&v);
  return v;
}

H264Lib::H264Lib(H264LibConfig config) : config_(std::move(config)) {
  if (config_.clock == nullptr) config_.clock = &util::system_clock();
  if (!config_.spawn) config_.spawn = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
}

void H264Lib::spawn(std::function<void()> job, const char* what) {
  try {
    config_.spawn(std::move(job));
  } catch (const std::exception& e) {
    log::warn(kTarget, "OpenH264: nie mozna uruchomic watku ({}): {}", what, e.what());
    throw;
  }
}

std::optional<OpenH264Library> H264Lib::open(const std::filesystem::path& path, std::string_view digest) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The file is loaded through this descriptor, so what runs is what was checked even if another file is put at
  // the same path meanwhile. It must be our own and writable by nobody else, or it could change in place.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    log::warn(kTarget, "OpenH264: {} nie jest zwyklym plikiem tego uzytkownika - pomijam", path.string());
    close(fd);
    return std::nullopt;
  }
  std::vector<std::uint8_t> content;
  if (!read_all(fd, content)) {
    close(fd);
    return std::nullopt;
  }
  if (sha256_hex(content) != digest) {
    log::warn(kTarget, "OpenH264: {} ma niepoprawny SHA-256 - usuwam", path.string());
    close(fd);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return std::nullopt;
  }
  dlerror();
  const std::string fd_path = fmt::format("/proc/self/fd/{}", fd);
  void* handle = dlopen(fd_path.c_str(), RTLD_LAZY);
  if (handle == nullptr) {
    std::string text = loader_error();
    // The loader names the descriptor; the user needs the file.
    if (const auto at = text.find(fd_path); at != std::string::npos) text.replace(at, fd_path.size(), path.string());
    close(fd);
    log::warn(kTarget, "OpenH264: system nie laduje {} ({}) - do konca dzialania programu tylko kodery systemowe",
              path.string(), text);
    std::lock_guard lock(mu_);
    blocked_ = std::move(text);
    return std::nullopt;
  }
  OpenH264Library::Slots slots = resolve_entries(handle);
  close(fd);
  log::info(kTarget, "OpenH264 {} od Cisco zaladowany ({})", kOpenH264Version, path.string());
  return OpenH264Library::adopt(handle, std::move(slots));
}

std::optional<OpenH264Library> H264Lib::open_system(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  // The file may be a link, but what it names must lie in a system folder too: a link into a folder a user can
  // write would load that user's file into every program of the system that asks for the soname.
  bool in_system_dir = false;
  for (const std::filesystem::path& dir : config_.system_dirs) {
    const std::filesystem::path real_dir = std::filesystem::canonical(dir, ec);
    if (!ec && real_dir == real.parent_path()) in_system_dir = true;
  }
  struct stat file {};
  struct stat folder {};
  if (!in_system_dir || ::stat(real.c_str(), &file) != 0 || !S_ISREG(file.st_mode) ||
      !owned_unwritable(file, config_.system_owner) || ::stat(real.parent_path().c_str(), &folder) != 0 ||
      !owned_unwritable(folder, config_.system_owner)) {
    log::warn(kTarget, "OpenH264: {} nie jest plikiem systemu, ktorego nikt inny nie zmieni - pomijam", real.string());
    return std::nullopt;
  }
  // Opened by its full path, so that no search path of the environment puts another file in its place.
  dlerror();
  void* handle = dlopen(real.c_str(), RTLD_LAZY);
  if (handle == nullptr) {
    log::warn(kTarget, "OpenH264: system nie laduje {} ({}) - pomijam", real.string(), loader_error());
    return std::nullopt;
  }
  return OpenH264Library::adopt(handle, resolve_entries(handle));
}

std::optional<std::string> H264Lib::usable_version(const OpenH264Library& lib, const std::filesystem::path& path) {
  const auto v = lib.version();
  std::string refusal;
  if (!v)
    refusal = lib.entry(OpenH264Entry::codec_version_ex).error().message;
  else if (!openh264::layout_for(*v))
    refusal = openh264_unsupported_text(*v);
  else
    return fmt::format("{}.{}.{}", v->major, v->minor, v->revision);
  log::warn(kTarget, "OpenH264: {} - pomijam {}", refusal, path.string());
  std::lock_guard lock(mu_);
  unsupported_ = std::move(refusal);
  return std::nullopt;
}

std::optional<OpenH264Library> H264Lib::reopen(const Source& source) {
  auto lib = source.system ? open_system(source.path) : open(source.path, config_.sha256);
  if (lib && !usable_version(*lib, source.path)) return std::nullopt;
  return lib;
}

std::optional<OpenH264Library> H264Lib::load_system() {
  for (const std::string& soname : config_.system_sonames) {
    for (const std::filesystem::path& dir : config_.system_dirs) {
      const std::filesystem::path path = dir / soname;
      std::error_code ec;
      if (!std::filesystem::exists(path, ec)) continue;
      auto lib = open_system(path);
      if (!lib) continue;
      auto version = usable_version(*lib, path);
      if (!version) continue;
      log::info(kTarget, "OpenH264 {} z systemu zaladowany ({})", *version, path.string());
      std::lock_guard lock(mu_);
      path_ = Source{path, true, std::move(*version)};
      return lib;
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> H264Lib::codecs_dir() const {
  // No fallback to a shared temporary folder: another user could make the folder there first and swap the file.
  std::optional<std::filesystem::path> base;
  if (config_.data_dir) base = config_.data_dir();
  if (!base || base->empty()) return std::nullopt;
  return *base / kOpenH264CodecsDir;
}

bool H264Lib::state() const {
  std::lock_guard lock(mu_);
  return path_.has_value();
}

void H264Lib::enable(bool allowed) {
  allowed_.store(allowed);
  if (allowed) {
    if (state()) return;
    try {
      spawn([this] { (void)load(); }, "sprawdzenie");
    } catch (...) {
      // Without the check thread the library is loaded by the first encoder build instead.
    }
    return;
  }
  std::lock_guard lock(mu_);
  path_.reset();
}

std::optional<OpenH264Library> H264Lib::load() {
  if (!allowed_.load()) return std::nullopt;
  std::optional<Source> recorded;
  {
    std::lock_guard lock(mu_);
    recorded = path_;
  }
  if (recorded) return reopen(*recorded);
  if (auto lib = load_system()) return lib;
  {
    std::lock_guard lock(mu_);
    if (blocked_) return std::nullopt;
  }

  const std::optional<std::filesystem::path> dir = codecs_dir();
  if (!dir) return std::nullopt;
  const std::filesystem::path path = *dir / config_.file_name;
  // A download cut off by the end of the process leaves its partial file; the next one starts over.
  std::call_once(leftovers_once_, [&] {
    std::error_code ec;
    if (std::filesystem::remove(std::filesystem::path(path) += ".part", ec))
      log::info(kTarget, "OpenH264: usunieto niedokonczone pobranie {}.part", path.string());
  });
  if (auto lib = open(path, config_.sha256)) {
    auto version = usable_version(*lib, path);
    if (!version) return std::nullopt;
    std::lock_guard lock(mu_);
    path_ = Source{path, false, std::move(*version)};
    return lib;
  }
  {
    std::lock_guard lock(mu_);
    if (blocked_ || (retry_at_ && *retry_at_ > config_.clock->now())) return std::nullopt;
  }
  if (downloading_.exchange(true)) return std::nullopt;
  try {
    spawn([this, name = config_.file_name, digest = config_.sha256] { download_task(name, digest); }, "pobieranie");
  } catch (...) {
    // No thread, no download: a later load tries again.
    downloading_.store(false);
  }
  return std::nullopt;
}

json::Value H264Lib::status() const {
  const bool has_dir = codecs_dir().has_value();
  std::lock_guard lock(mu_);
  std::string state_text;
  if (path_)
    state_text = "ready";
  else if (blocked_)
    state_text = "blocked";
  else if (allowed_.load())
    state_text = downloading_.load() ? "downloading" : "missing";
  else
    state_text = "disabled";
  json::Value error = nullptr;
  if (blocked_)
    error = *blocked_;
  else if (download_error_)
    error = *download_error_;
  else if (!path_ && unsupported_)
    error = *unsupported_;
  else if (!path_ && !has_dir)
    error = std::string(kOpenH264NoDataDir);
  std::string version = path_ ? path_->version : std::string(kOpenH264Version);
  return json::Value(
      json::Object{{"version", std::move(version)}, {"state", std::move(state_text)}, {"error", std::move(error)}});
}

namespace {

std::mutex g_config_mu;
std::optional<H264LibConfig> g_config;
std::once_flag g_once;
H264Lib* g_lib = nullptr;
std::atomic<bool> g_created{false};

}  // namespace

bool h264lib_configure(H264LibConfig config) {
  std::lock_guard lock(g_config_mu);
  if (g_created.load()) return false;
  g_config = std::move(config);
  return true;
}

H264Lib& h264lib() {
  std::call_once(g_once, [] {
    std::lock_guard lock(g_config_mu);
    g_lib = new H264Lib(g_config ? std::move(*g_config) : H264LibConfig{});
    g_created.store(true);
  });
  return *g_lib;
}

std::optional<OpenH264Library> h264lib_open(const std::filesystem::path& path, std::string_view digest) {
  return h264lib().open(path, digest);
}
std::optional<std::filesystem::path> h264lib_codecs_dir() { return h264lib().codecs_dir(); }
bool h264lib_state() { return h264lib().state(); }
void h264lib_enable(bool allowed) { h264lib().enable(allowed); }
std::optional<OpenH264Library> h264lib_load() { return h264lib().load(); }
json::Value h264lib_status() { return h264lib().status(); }

}  // namespace pontra::capture
