#pragma once

// The native file dialogs the transfer, recording and report commands wait for: several files to open, one
// folder, or one path to save under a suggested name and one filter. A blocking-pool job asks and waits; the dialog
// itself runs on the main thread, over the main window, without a title; only the folder chooser has a start
// folder. A cancelled or closed dialog answers none.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pontra::ui {

class Shell;

struct FileFilter {
  std::string name;                     // as the dialog shows it ("gzip")
  std::vector<std::string> extensions;  // without the dot ("gz")
};

struct SaveRequest {
  std::string suggested_name;
  std::vector<FileFilter> filters;
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Never from the main thread: both block until the user has answered.
  virtual std::optional<std::vector<std::filesystem::path>> pick_files() = 0;
  virtual std::optional<std::filesystem::path> pick_save_path(const SaveRequest& request) = 0;
  // One folder, the chooser opened at `start`.
  virtual std::optional<std::filesystem::path> pick_folder(const std::filesystem::path& start) = 0;
};

// The toolkit's native chooser, parented to the shell's window "main" when it exists.
std::unique_ptr<FileDialogs> native_file_dialogs(Shell& shell);

// The process's dialogs: set once by the shell builder (tests put a fake in); nullptr until then.
FileDialogs* file_dialogs();
void set_file_dialogs(std::unique_ptr<FileDialogs> dialogs);

// The one file-type filter of a save dialog: its name and its only extension.
struct SaveFilter {
  std::string_view name;
  std::string_view extension;
};
inline constexpr SaveFilter kPdfSave{"PDF", "pdf"};
inline constexpr SaveFilter kPngSave{"PNG", "png"};
inline constexpr SaveFilter kKeyFileSave{"Pontra", "pontrakey"};

// The save dialog with `filter` alone and `default_name` proposed: the chosen path, none when the person cancels
// or no dialogs are set. Blocks, so never from the main thread.
std::optional<std::filesystem::path> pick_save_path(const SaveFilter& filter, std::string default_name);

// The save requests of the problem report and of the recovery key.
SaveRequest problem_save_request(std::string suggested_name);
SaveRequest recovery_key_save_request(std::string suggested_name);

}  // namespace pontra::ui
