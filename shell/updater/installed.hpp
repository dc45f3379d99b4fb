#pragma once

// The record of the last installation: the version installed and the program file as the installation left it.
// While the program file is still that file, it holds that version, whatever version the running process has (an
// old process that was not restarted, or was restarted into its old program): a release not newer than it is not
// installed again.

#include <filesystem>
#include <optional>
#include <string_view>

#include "appconfig/app_context.hpp"

namespace pontra::updater {

// Writes "update-installed" in the data directory: the version and the program file's identity. Failures are
// silent: the record is a guard, not state the program needs.
void record_installed(const std::filesystem::path& data_dir, const std::filesystem::path& program,
                      std::string_view version);
// The version the program file holds by the record; none without a record, or when the file changed since.
std::optional<appconfig::SemVer> installed_version(const std::filesystem::path& data_dir,
                                                   const std::filesystem::path& program);

}  // namespace pontra::updater
