#include "shell/updater/installed.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <sstream>

#include "engine/util/fs.hpp"
#include "shell/updater/manifest.hpp"

namespace pontra::updater {
namespace {

constexpr std::string_view kRecordName = "update-installed";

// The device, inode, size and modification time of the file, as one line; none when it cannot be read.
std::optional<std::string> identity(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return fmt::format("{} {} {} {}.{:09}", static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                     static_cast<long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
}

}  // namespace

void record_installed(const std::filesystem::path& data_dir, const std::filesystem::path& program,
                      std::string_view version) {
  const std::optional<std::string> id = identity(program);
  if (!id) return;
  (void)util::write_file_atomic(data_dir / kRecordName, fmt::format("{}\n{}\n{}\n", version, program.string(), *id));
}

std::optional<appconfig::SemVer> installed_version(const std::filesystem::path& data_dir,
                                                   const std::filesystem::path& program) {
  const std::optional<std::string> text = util::read_file_bounded(data_dir / kRecordName, 8192);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string version, path, id;
  if (!std::getline(in, version) || !std::getline(in, path) || !std::getline(in, id)) return std::nullopt;
  if (path != program.string() || identity(program) != id) return std::nullopt;
  auto parsed = read_version(version);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace pontra::updater
