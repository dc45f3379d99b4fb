#pragma once

// The tray's menu and tooltip as plain data: the texts the pages send (with English texts built in until they
// do), one line per session with its label and camera state, the menu items in their order and the tooltip.
// Nothing here touches the toolkit.

#include <string>
#include <string_view>
#include <vector>

#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/session_info.hpp"

namespace pontra::app {

// The tray's ten texts, in the order of their array form.
struct Texts {
  std::string open;
  std::string quit;
  std::string quit_refused;
  std::string hide;
  std::string connected;
  std::string disconnect;
  std::string disconnect_all;
  std::string show_session;
  std::string camera_on;
  std::string camera_stop;

  bool operator==(const Texts&) const = default;
};

// The English texts used while the pages have sent none.
Texts builtin_tray_texts();
// An object with the three required keys (a key given twice is refused), or an array of three to ten texts;
// missing optional texts take their defaults.
Result<Texts> read_tray_texts(const json::Value& v);

// The texts the pages set last, else the built-in ones; and their replacement.
Texts current_tray_texts();
void store_tray_texts(Texts texts);
// Empties the slot again, as at start.
void clear_tray_texts();

struct TraySession {
  std::string session;
  std::string label;
  bool camera = false;

  bool operator==(const TraySession&) const = default;
};

// The alias, else the name, else the device ID; "label (account)" with an account.
std::string tray_label(const SessionInfo& info);
// One line per session, sorted by id, label, then camera.
std::vector<TraySession> tray_sessions(const KeyedMap<SessionInfo>& sessions, const KeyedSet& camera_sessions);

struct TrayItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;

  bool separator() const noexcept { return id.empty(); }
  bool operator==(const TrayItem&) const = default;
};

// Every "{name}" of `text` replaced by `label`.
std::string fill_name(std::string_view text, std::string_view label);
std::vector<TrayItem> tray_menu_items(const Texts& texts, const std::vector<TraySession>& sessions);
// "Pontra" without sessions; else the camera lines, then the connected lines, joined by line feeds.
std::string tray_tooltip(const Texts& texts, const std::vector<TraySession>& sessions);

}  // namespace pontra::app
