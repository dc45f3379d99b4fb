#pragma once

// Steps that several end-to-end runs take: owning the clipboard of one of the two X servers, the file manager's panes,
// the main window's tabs and History, and the PDF a run saved.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "e2e/instance.hpp"
#include "engine/util/child_process.hpp"

namespace pontra::test {

// A busy process named `name`: a copy of yes under that name in `dir`, writing into /dev/null; none when it could
// not start.
std::unique_ptr<Child> start_named_busy(const std::filesystem::path& dir, const std::string& name);
// `stem` followed by this test process's id in hex: a name no run of the same test elsewhere on the machine gives
// its process (a process list is the machine's). With a stem of at most 9 characters it stays within the 15 the
// kernel keeps of a process's name.
std::string own_process_name(const std::string& stem);

// xclip owning the clipboard of `display` with `text` (written to `file` first) until it is ended.
std::optional<util::ChildProcess> copy_on(const std::string& display, const std::filesystem::path& file,
                                          const std::string& text, const std::string& target = "UTF8_STRING");

// A script for the viewer page: opens folder `path` in one pane ("local" or "remote") of the file manager, one
// click on a listed folder per run; true once the pane shows it.
std::string open_folder_script(const std::string& side, const std::string& path);
// A script for the viewer page: presses the copy button of the file `path` in one pane; true once pressed.
std::string copy_script(const std::string& side, const std::string& path);

// Opens a tab of an instance's main window and waits for `ready` to show in it.
void open_tab(Instance& app, const std::string& name, const std::string& ready);
// Opens the newest session of an instance's History tab; who it was with, then the texts of its entries.
std::string newest_history(Instance& app);

// The text pdftotext finds in a PDF file, or none when it cannot run.
std::optional<std::string> pdf_text(const std::filesystem::path& pdf);

}  // namespace pontra::test
