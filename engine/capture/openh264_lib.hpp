#pragma once

// The codec library, opened at run time: the distribution's build where the system has one (a root-owned file in a
// system library folder), else the vendor's build, proven by its SHA-256 and downloaded when missing. Here: the
// process-wide state of that library (allowed, ready, blocked by the loader, downloading, failed), the opening of
// one verified instance, the loading that the encoders and decoders call, and the status for diagnostics.
//
// `H264Lib` holds the state; the process keeps one (`h264lib()`), tests make their own with their own folder,
// digest, clock, server and thread starter. The free functions act on the process-wide one.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/capture/openh264_api.hpp"
#include "engine/net/tls.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"

namespace pontra::capture {

inline constexpr std::string_view kOpenH264FileName = "libopenh264-2.6.0-linux64.8.so";
inline constexpr std::string_view kOpenH264Version = "2.6.0";
inline constexpr std::string_view kOpenH264CodecsDir = "codecs";
// The status error and download failure while no data directory gives the codecs folder.
inline constexpr std::string_view kOpenH264NoDataDir = "brak katalogu danych";
// The SHA-256 of the vendor's published 2.6.0 Linux x86-64 build, as 64 lowercase hexadecimal digits.
extern const std::string_view kOpenH264Sha256;
// The distribution's builds by their sonames, newest interface first, and the folders they may come from.
inline constexpr std::array<std::string_view, 2> kOpenH264SystemSonames = {"libopenh264.so.8", "libopenh264.so.7"};
inline constexpr std::array<std::string_view, 6> kSystemLibraryDirs = {
    "/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", "/lib64", "/usr/lib", "/lib"};

// The refusal of a library whose version has neither interface generation this program declares.
std::string openh264_unsupported_text(const openh264::Version& version);

// The library's entry points, in the order the instance keeps them.
enum class OpenH264Entry : std::size_t {
  create_encoder,
  destroy_encoder,
  decoder_capability,
  create_decoder,
  destroy_decoder,
  codec_version,
  codec_version_ex,
};
inline constexpr std::array<const char*, 7> kOpenH264EntryNames = {
    "WelsCreateSVCEncoder", "WelsDestroySVCEncoder", "WelsGetDecoderCapability", "WelsCreateDecoder",
    "WelsDestroyDecoder",   "WelsGetCodecVersion",   "WelsGetCodecVersionEx"};

// One opened, verified instance of the library. Releasing it closes its loader handle; the loader maps the file
// once and counts the handles. A missing entry point does not fail the opening, only its use.
class OpenH264Library {
 public:
  // Each slot: the entry point's address, or the loader's text for why it is missing.
  using Slot = std::variant<void*, std::string>;
  using Slots = std::array<Slot, kOpenH264EntryNames.size()>;

  // An instance over entry points that no file provides, with nothing to close (for tests of the encoder).
  static OpenH264Library from_entries(Slots slots) { return OpenH264Library(nullptr, std::move(slots)); }
  // Takes over a loader handle (closed on release) and its resolved slots.
  static OpenH264Library adopt(void* handle, Slots slots) { return OpenH264Library(handle, std::move(slots)); }

  OpenH264Library(OpenH264Library&& other) noexcept;
  OpenH264Library& operator=(OpenH264Library&& other) noexcept;
  OpenH264Library(const OpenH264Library&) = delete;
  OpenH264Library& operator=(const OpenH264Library&) = delete;
  ~OpenH264Library();

  // The entry point's address, or an error naming it with the loader's text.
  Result<void*> entry(OpenH264Entry which) const;
  // The version the library reports through WelsGetCodecVersionEx; none without that entry point.
  std::optional<openh264::Version> version() const;

 private:
  OpenH264Library(void* handle, Slots slots) : handle_(handle), slots_(std::move(slots)) {}
  void* handle_ = nullptr;
  Slots slots_;
};

// Where and how the library file is fetched from the vendor.
struct H264DownloadConfig {
  std::string host = "ciscobinary.openh264.org";
  std::uint16_t port = 443;
  std::string user_agent = "DunmarRemote";
  net::TrustAnchors anchors;  // empty: the built-in public authorities
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds read_timeout{30'000};
  std::chrono::milliseconds deadline{300'000};       // the whole transfer
  std::size_t max_response_bytes = 8'404'992;        // header and body together
  std::size_t max_declared_bytes = 8'388'608;        // the Content-Length
  std::size_t max_library_bytes = 16 * 1024 * 1024;  // what the bzip2 stream may expand to
  std::chrono::seconds retry_after{600};             // no new attempt before this after a failure
};

struct H264LibConfig {
  // The distribution's library, tried before the vendor's file: each soname is looked for in the folders in order.
  // A file is taken only when it and its folder belong to `system_owner` and nobody else may write them.
  std::vector<std::string> system_sonames{kOpenH264SystemSonames.begin(), kOpenH264SystemSonames.end()};
  std::vector<std::filesystem::path> system_dirs{kSystemLibraryDirs.begin(), kSystemLibraryDirs.end()};
  unsigned system_owner = 0;
  std::string file_name{kOpenH264FileName};
  std::string sha256{kOpenH264Sha256};
  // The application's data directory; the codecs folder is "codecs" in it. While it is unset or yields nothing
  // there is no codecs folder: nothing is loaded or fetched, and the status says so.
  std::function<std::optional<std::filesystem::path>()> data_dir;
  H264DownloadConfig download;
  const util::Clock* clock = &util::system_clock();
  // Starts a detached thread running the job; tests queue the jobs and run them themselves.
  std::function<void(std::function<void()>)> spawn;
};

class H264Lib {
 public:
  explicit H264Lib(H264LibConfig config = {});
  H264Lib(const H264Lib&) = delete;
  H264Lib& operator=(const H264Lib&) = delete;

  // Verifies the file at `path` against `digest` and opens it. A missing or unreadable file yields none without
  // a log line; a wrong one is deleted; a file the loader refuses blocks the library for this object's life.
  std::optional<OpenH264Library> open(const std::filesystem::path& path, std::string_view digest);
  // Opens a distribution's library file, found in one of the system folders, once its owner and rights hold.
  // A missing file yields none without a log line; a refused one is logged.
  std::optional<OpenH264Library> open_system(const std::filesystem::path& path);
  // None without a data directory.
  std::optional<std::filesystem::path> codecs_dir() const;
  // True while a verified path is recorded (whether or not the file still exists).
  bool state() const;

  // Records whether the library may be used; switched on and not ready, a check thread loads it once.
  void enable(bool allowed);
  // A verified, opened instance, or none; a missing or wrong file starts the download when it may.
  std::optional<OpenH264Library> load();
  // {"version": of the library in use, else of the vendor's build; "state": disabled|missing|downloading|ready|blocked;
  // "error": text or null}
  json::Value status() const;

  // One download attempt: the installed file's path, or the failure text.
  Result<std::filesystem::path> download(std::string_view file_name, std::string_view digest);
  // The download thread's body: one attempt, its outcome recorded, the downloading flag cleared last.
  void download_task(std::string file_name, std::string digest);

  const H264LibConfig& config() const { return config_; }

 private:
  // Where the library in use came from.
  struct Source {
    std::filesystem::path path;
    bool system = false;
    std::string version;
  };

  void spawn(std::function<void()> job, const char* what);
  std::optional<OpenH264Library> load_system();
  // The version text of an opened library whose interface generation is known; none (logged, noted for the
  // status) for any other.
  std::optional<std::string> usable_version(const OpenH264Library& lib, const std::filesystem::path& path);
  std::optional<OpenH264Library> reopen(const Source& source);

  H264LibConfig config_;
  std::atomic<bool> allowed_{false};
  std::atomic<bool> downloading_{false};
  std::once_flag leftovers_once_;
  // Guards the fields below; never held while opening a file or calling out.
  mutable std::mutex mu_;
  std::optional<Source> path_;
  std::optional<std::string> unsupported_;
  std::optional<std::string> blocked_;
  std::optional<std::string> download_error_;
  std::optional<util::Clock::time_point> retry_at_;
};

// The process-wide library state. `h264lib_configure` sets its configuration and succeeds only before the first
// use of `h264lib()`; the object lives until the process ends (download threads are detached).
bool h264lib_configure(H264LibConfig config);
H264Lib& h264lib();

std::optional<OpenH264Library> h264lib_open(const std::filesystem::path& path, std::string_view digest);
std::optional<std::filesystem::path> h264lib_codecs_dir();
bool h264lib_state();
void h264lib_enable(bool allowed);
std::optional<OpenH264Library> h264lib_load();
json::Value h264lib_status();

// Lowercase hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace pontra::capture
