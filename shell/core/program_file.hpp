#pragma once

// The program file this process was started from, as it was at start-up, and starting it in place of this
// process. An update replaces that file (by rename), after which "/proc/self/exe" names the old, replaced
// program: a restart must start the file at the remembered path, which then holds the new program.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pontra::app {

// Reads the program file once: the AppImage the AppImage runtime announces (APPIMAGE, an absolute path), else the
// real path of the running executable. Call it at start-up, before anything can replace the file; later calls
// keep the first answer.
void remember_program_file();
// The remembered program file (read now when `remember_program_file` never ran); none when it cannot be read.
std::optional<std::filesystem::path> program_file();

// Starts `program` with `args` (its argv, the program name first) in place of this process. Returns only when
// that fails, with the system's text.
std::string exec_program(const std::filesystem::path& program, const std::vector<std::string>& args);

// The arguments of this process as it was started, the program path first; none when they cannot be read.
std::optional<std::vector<std::string>> own_arguments();

}  // namespace pontra::app
