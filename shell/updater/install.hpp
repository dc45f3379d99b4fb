#pragma once

// Installing a verified package by the package kind of this build: a deb or rpm through the package tool chain
// (pkexec, then a password dialog feeding `sudo -S`, then plain sudo), or the replacement of the running AppImage.
// Blocking: it runs on the blocking pool, under an `InstallControl` the cycle can stop it with.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/result.hpp"

namespace pontra::updater {

// Shared by an installation's work and the cycle that waits for it. Once stopped, the program the work runs is
// killed with its whole process group within one poll, and no further program starts.
class InstallControl {
 public:
  void stop();
  bool stopped() const;

 private:
  mutable std::mutex mu_;
  bool stopped_ = false;
};

// Whether the bytes are what the package kind takes.
bool is_deb_package(std::span<const std::uint8_t> bytes);
bool is_rpm_package(std::span<const std::uint8_t> bytes);
bool is_gzip_stream(std::span<const std::uint8_t> bytes);
bool is_elf_file(std::span<const std::uint8_t> bytes);

// The folders tried for a private directory when none are configured: the system's temporary-files folder, the
// user's cache folder and the running program's folder.
std::vector<std::filesystem::path> default_temp_folders();

struct InstallRequest {
  std::string kind;             // "deb", "rpm"; anything else replaces the AppImage
  std::string version;          // the announced release
  std::string running_version;  // the program's own; the package must be newer
  std::string pubkey;           // base64 minisign public-key file
  std::string signature;        // base64 minisign signature file
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::optional<std::filesystem::path> appimage;
  std::vector<std::filesystem::path> temp_folders;
};

// Whether this build can install updates at all: a deb or rpm build through its package tool, any other only as
// the replacement of a running AppImage. One that cannot offers the download page instead.
bool can_install(std::string_view kind, const std::optional<std::filesystem::path>& appimage);

// Whether the package can be installed, decided before anything is ended or written outside a private directory:
// the signature, the format of the build's kind, the target, and the package's version, which must be the
// announced one and newer than the running one. The version is the signed one ("version:" in the trusted
// comment); a deb signed without one must carry it in its own control data; an rpm or AppImage must have it signed.
Result<void> check_installable(const InstallRequest& request, InstallControl& control);

// Checks the package once more (`check_installable`), then installs it. Failures: "invalid updater binary
// format", "failed to create temporary directory", "Failed to install package", "temp directory is not on the same
// mount point as the app", "binary for the current target not found in the archive", the version refusals, and
// system texts.
Result<void> install_package(const InstallRequest& request, InstallControl& control);

// The parts, for the tests and the request above.
// The package tool chain: the bytes written 0600 into a fresh 0700 directory, then "pkexec" `tool` `action` file,
// the password dialogs and "sudo"; the directory is removed afterwards. `expected_version`, when set, must be the
// deb package's own version (read with dpkg-deb) before anything runs.
Result<void> install_with_package_tool(std::span<const std::uint8_t> bytes, std::string_view tool,
                                       std::string_view action, std::string_view extension,
                                       const std::optional<std::string>& expected_version,
                                       const std::vector<std::filesystem::path>& folders, InstallControl& control);
// Replaces the AppImage at `target` by an ELF file or by the first "*.AppImage" of a gzip-compressed tar archive.
Result<void> replace_appimage(std::span<const std::uint8_t> bytes, const std::filesystem::path& target,
                              const std::vector<std::filesystem::path>& folders);

}  // namespace pontra::updater
