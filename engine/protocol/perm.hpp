#pragma once

// The records that travel inside peer messages and stored files: the permission sets `Perm` and `Permissions`
// and the display record `ScreenInfo`.
//
// Both permission sets hold the same eleven flags in the same order; they differ only in their JSON forms:
// - `Perm` (peer messages, trusted devices, reconnect grace): the first ten flags are always written,
//   "files_browse" only when true; reading needs "input", "clipboard", "files" and "audio";
// - `Permissions` (invitations, session passes): all eleven flags are always written; reading needs the first
//   eight.
// Readers take an object or an array of the flags in order, ignore keys that name no flag, and refuse a flag given
// twice or given as null.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/capture/screen_info.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/json_writer.hpp"
#include "engine/util/result.hpp"

namespace pontra::session {

struct Perm {
  bool input = false;
  bool clipboard = false;
  bool files = false;
  bool files_from_host = false;
  bool audio = false;
  bool restart = false;
  bool diag = false;
  bool recording = false;
  bool modules = false;
  bool draw = false;
  bool files_browse = false;

  bool operator==(const Perm&) const = default;
};

struct Permissions {
  bool input = false;
  bool clipboard = false;
  bool files = false;
  bool files_from_host = false;
  bool audio = false;
  bool restart = false;
  bool diag = false;
  bool recording = false;
  bool modules = false;
  bool draw = false;
  bool files_browse = false;

  bool operator==(const Permissions&) const = default;
};

Permissions to_permissions(const Perm& p) noexcept;
Perm to_perm(const Permissions& p) noexcept;

// Writes the set as one object into a writer that is positioned for a value (inside a message or a record).
void write_perm(json::Writer& w, const Perm& p);
void write_permissions(json::Writer& w, const Permissions& p);

// The set as a text of its own: compact for messages, grace records and invitations, pretty for trusted devices.
std::string perm_json(const Perm& p, json::Style style = json::Style::compact);
std::string permissions_json(const Permissions& p);

// The set as an object value, keys in flag order (write it with `json::KeyOrder::as_built` to keep that order).
json::Value perm_value(const Perm& p);
json::Value permissions_value(const Permissions& p);

Result<Perm> read_perm(const json::Value& v);
Result<Permissions> read_permissions(const json::Value& v);

// One display of the host. Capture fills it in; its wire form is written here.
using ScreenInfo = capture::ScreenInfo;
// The id that stands for all displays at once, in "select_display", "draw" and the selected-display state.
inline constexpr std::uint32_t kAllDisplays = capture::kAllDisplays;

// {"id","w","h","name"} always, "builtin" and "primary" only when true.
void write_screen_info(json::Writer& w, const ScreenInfo& s);
std::string screen_info_json(const ScreenInfo& s);

}  // namespace pontra::session
