#pragma once

// The files the pages hand over for the user to keep: the service report as a PDF, a screenshot, the account
// recovery key and the problem package. Each save asks for a file name in the native save dialog and writes the
// bytes there; the recovery key privately and all at once, the others plainly.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/rt/runtime_fwd.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/result.hpp"
#include "shell/ui/dialogs.hpp"

namespace pontra::app {
class App;
}
namespace pontra::commands {
class Registry;
}

namespace pontra::problem {

inline constexpr std::string_view kLog = "dunmar_remote_lib";
inline constexpr std::string_view kProblemLog = "dunmar_remote_lib::problem";
inline constexpr std::string_view kRecoveryKeyFallback = "Pontra-klucz-ratunkowy.txt";
inline constexpr std::size_t kFileNameChars = 80;

// A proposed file name from a page's name: its ASCII letters, digits, "-", "_" and "." up to the 80th kept, without
// dots at either end; `fallback` when nothing is left.
std::string problem_file_name(std::string_view name, std::string_view fallback);

// The report's PDF, or "bad_report" / the renderer's error code.
Result<std::string> build_report_pdf(std::string_view json);

// Written with 0666 less the umask through a temporary file beside it: a failure part-way leaves an earlier file of
// that name as it was and no temporary file.
Result<void> write_plain_file(const std::filesystem::path& path, std::string_view bytes);
// Owner-only (0600 less the umask), flushed, and put in place in one step under the temporary name
// "<stem>.tmp<pid>"; the chosen folder is neither created nor changed. On failure the target is as it was.
// `fault` is the test seam of `util::AtomicWriteOptions`.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes,
                                std::function<int(std::string_view step)> fault = {});

enum class WriteMode { plain, private_file };

struct SaveSpec {
  ui::SaveRequest request;
  WriteMode mode = WriteMode::plain;
  std::string_view log_target;
  std::string_view log_message;
  // Logged at warning level with the system's words when the dialog job or the write fails.
  std::string_view fail_message;
};

// Asks for the path in the save dialog, writes `bytes` there and logs the save's line. The chosen path; none when
// the dialog was cancelled or chose nothing local; when the dialog job or the write failed, a logged failure whose
// text is the reason's translation key ("err.save_no_space", "err.save_read_only", "err.save_denied",
// "err.save_no_folder", "err.save_too_big", "err.save_failed").
rt::Awaitable<Result<std::optional<std::filesystem::path>>> save_flow(app::App& app, SaveSpec spec, std::string bytes);

// report_pdf, report_save, screenshot_save, recovery_key_save.
void register_report_file_commands(commands::Registry& reg);

}  // namespace pontra::problem
