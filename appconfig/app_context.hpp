#pragma once

// The application configuration record: everything the desktop shell is told about the program when it starts,
// fixed at build time and assembled once per process. Nothing in it is read from disk or changes at run time; the
// user's own settings (config.json) are a different thing.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "appconfig/access.hpp"
#include "appconfig/page_table.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"

namespace pontra::appconfig {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release part without its "-", empty when none
  std::string build;  // build metadata without its "+", empty when none
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with decimal numbers without leading zeros.
Result<SemVer> parse_semver(std::string_view text);

struct LogicalSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

// A window the shell may create from the configuration; only the main window is defined.
struct WindowDef {
  std::string label;
  bool create_at_start = false;  // the setup hook creates it, not the shell
  std::string page;              // a path inside the embedded pages
  std::string title;
  LogicalSize size;
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  bool centered = false;  // no initial position either: the window manager places it
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool file_drops_to_shell = true;     // drops reach the run-event handler instead of the page
  bool background_throttling = false;  // hidden or covered pages keep their timers and rendering
  bool zoom_hotkeys = false;
  bool incognito = false;
  bool javascript = true;
  bool browser_extensions = false;
  bool link_preview = true;
  bool autofill = true;
};

// Directive name -> its sources joined by single spaces. Nothing depends on the order of the directives.
using CspMap = std::map<std::string, std::string>;

struct AppContext {
  // Product data.
  std::string product_name;     // also the main window's title
  std::string executable_name;  // the installed executable
  SemVer version;
  std::string version_text;
  std::string package_name;
  std::string identifier;

  std::vector<WindowDef> windows;

  // Security settings.
  CspMap csp;
  CspMap dev_csp;  // applied only by a development build, whose pages come from `dev_url`
  std::vector<std::string> capabilities;

  // Build settings.
  std::string dev_url;
  std::string page_dir;  // relative to the configuration directory

  // Packaging settings.
  std::vector<std::string> icon_files;
  std::string minimum_macos_version;

  // The windows' default icon, 32 x 32 straight RGBA.
  std::span<const std::uint8_t> default_icon_rgba;
  int default_icon_size = 0;

  // Facility name -> its settings ("deep-link", "updater").
  std::map<std::string, json::Value> facilities;

  const PageTable* pages = nullptr;
  AccessPolicy access;

  const WindowDef* window(std::string_view label) const noexcept;
  // The update manifest addresses and the minisign public key (Base64 of its text form).
  std::vector<std::string> updater_endpoints() const;
  std::string updater_pubkey() const;
  // The deep-link URL schemes of the desktop ("pontra").
  std::vector<std::string> deep_link_schemes() const;
};

// Builds the whole record from the build's constants and the page table it is given. Fails only on a defect of
// the build (a version or development address that does not parse); the caller ends the start then.
Result<AppContext> build_app_context(const PageTable& pages);

}  // namespace pontra::appconfig
