#pragma once

// The pages' desktop commands: web addresses, the log folder and the product's pages opened with the desktop's
// own programs, the desktop's user settings, the state of screen capture and the portal's capture consent, the
// restart, the permission wizard and its place, a page's diagnostic line, the pointer position and the viewer's
// system-key capture.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/result.hpp"
#include "shell/ui/shell.hpp"

namespace pontra::commands {

class Registry;
class WindowPort;

// Starts a program with exactly these arguments without waiting for it (it is reaped when it ends); a failed
// start answers the system's error text.
Result<void> start_program(const std::vector<std::string>& argv, bool discard_errors = false);

// Whether `open_https` takes the address: "https://", one of the allowed hosts exactly, at most 4,000 bytes, no
// control character and no double quote.
bool https_address_allowed(std::string_view url);
// The address of one of the product's pages in the language `lang`; "nieznana strona" for another page.
Result<std::string> product_page_address(std::string_view page, std::string_view lang);
// "[label] " and the first 500 characters of the message.
std::string page_log_line(std::string_view label, std::string_view msg);
// [x, y] in the window's logical pixels for a pointer at physical (x, y); null without a position.
std::string cursor_answer(std::optional<ui::PhysicalPoint> pointer, std::optional<double> scale);

struct WizardPosition {
  double x = 0;
  double y = 0;
};
// 24 pixels from the monitor's right edge, vertically centred, never left of or above the monitor; logical.
WizardPosition wizard_position(const ui::Monitor& monitor);

inline constexpr std::string_view kWizardLabel = "permwiz";
ui::WindowSetup wizard_window_setup();
// Sets the wizard's size and place on its monitor (the primary one when it has none); logs a new place.
void place_wizard(WindowPort& port);
// Shows and focuses an open wizard, else makes it and places it.
Result<void> open_wizard(WindowPort& port);
// Forgets the last place (tests).
void reset_wizard_position();

void register_desktop_commands(Registry& reg);

}  // namespace pontra::commands
