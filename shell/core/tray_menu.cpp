#include "shell/core/tray_menu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <tuple>

#include "engine/util/json_reader.hpp"

namespace pontra::app {
namespace {

constexpr std::array<std::string_view, 10> kFields = {"open",      "quit",       "quit_refused",   "hide",
                                                      "connected", "disconnect", "disconnect_all", "show_session",
                                                      "camera_on", "camera_stop"};
constexpr std::size_t kRequired = 3;

// The defaults of texts the pages leave out; the first three are required.
constexpr std::array<std::string_view, 10> kDefaults = {"",
                                                        "",
                                                        "",
                                                        "",
                                                        "Connected: {name}",
                                                        "Disconnect",
                                                        "Disconnect all (Ctrl+Alt+Shift+Z)",
                                                        "Show session window",
                                                        "Camera on: {name}",
                                                        "Turn off camera"};

std::array<std::string*, 10> fields_of(Texts& t) {
  return {&t.open,       &t.quit,           &t.quit_refused, &t.hide,      &t.connected,
          &t.disconnect, &t.disconnect_all, &t.show_session, &t.camera_on, &t.camera_stop};
}

struct Slot {
  std::mutex mu;
  std::optional<Texts> texts;
};
Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

Texts builtin_tray_texts() {
  Texts t;
  auto fields = fields_of(t);
  for (std::size_t i = 0; i < fields.size(); ++i) *fields[i] = std::string(kDefaults[i]);
  t.open = "Open Pontra";
  t.quit = "Quit";
  t.quit_refused = "Pontra can't be closed remotely during a session.";
  t.hide = "Hide Window";
  return t;
}

Result<Texts> read_tray_texts(const json::Value& v) {
  Texts t;
  auto fields = fields_of(t);
  std::array<bool, 10> seen{};
  if (const json::Array* list = v.if_array()) {
    if (list->size() < kRequired)
      return fail(fmt::format("invalid length {}, expected at least 3 elements", list->size()));
    if (list->size() > fields.size())
      return fail(fmt::format("invalid length {}, expected at most 10 elements", list->size()));
    for (std::size_t i = 0; i < list->size(); ++i) {
      auto text = json::read_string((*list)[i]);
      if (!text) return fail(std::move(text).error());
      *fields[i] = std::move(*text);
      seen[i] = true;
    }
  } else if (const json::Object* object = v.if_object()) {
    for (const json::Member& m : *object) {
      const auto at = std::find(kFields.begin(), kFields.end(), m.key);
      if (at == kFields.end()) continue;
      const auto i = static_cast<std::size_t>(at - kFields.begin());
      if (seen[i]) return fail(fmt::format("duplicate field `{}`", m.key));
      auto text = json::read_string(m.value);
      if (!text) return fail(std::move(text).error());
      *fields[i] = std::move(*text);
      seen[i] = true;
    }
    for (std::size_t i = 0; i < kRequired; ++i) {
      if (!seen[i]) return fail(fmt::format("missing field `{}`", kFields[i]));
    }
  } else {
    return fail(json::invalid_type(v, "struct Texts"));
  }
  for (std::size_t i = kRequired; i < fields.size(); ++i) {
    if (!seen[i]) *fields[i] = std::string(kDefaults[i]);
  }
  return t;
}

Texts current_tray_texts() {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  return s.texts ? *s.texts : builtin_tray_texts();
}

void store_tray_texts(Texts texts) {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  s.texts = std::move(texts);
}

void clear_tray_texts() {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  s.texts.reset();
}

std::string tray_label(const SessionInfo& info) {
  std::string label;
  if (info.from_alias && !info.from_alias->empty()) {
    label = *info.from_alias;
  } else if (!info.from_name.empty()) {
    label = info.from_name;
  } else {
    label = info.from_id;
  }
  if (info.account) label = fmt::format("{} ({})", label, *info.account);
  return label;
}

std::vector<TraySession> tray_sessions(const KeyedMap<SessionInfo>& sessions, const KeyedSet& camera_sessions) {
  std::vector<TraySession> out;
  out.reserve(sessions.size());
  for (const auto& [id, info] : sessions) out.push_back({id, tray_label(info), camera_sessions.contains(id)});
  std::sort(out.begin(), out.end(), [](const TraySession& a, const TraySession& b) {
    return std::tie(a.session, a.label, a.camera) < std::tie(b.session, b.label, b.camera);
  });
  return out;
}

std::string fill_name(std::string_view text, std::string_view label) {
  static constexpr std::string_view kName = "{name}";
  std::string out;
  for (;;) {
    const std::size_t at = text.find(kName);
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at));
    out.append(label);
    text.remove_prefix(at + kName.size());
  }
  out.append(text);
  return out;
}

std::vector<TrayItem> tray_menu_items(const Texts& texts, const std::vector<TraySession>& sessions) {
  std::vector<TrayItem> items;
  for (const TraySession& s : sessions) {
    items.push_back({"who:" + s.session, fill_name(texts.connected, s.label), false});
    if (s.camera) items.push_back({"camoff:" + s.session, texts.camera_stop, true});
    items.push_back({"show:" + s.session, texts.show_session, true});
    items.push_back({"end:" + s.session, texts.disconnect, true});
  }
  if (sessions.size() >= 2) items.push_back({"end_all", texts.disconnect_all, true});
  if (!sessions.empty()) items.push_back({});
  items.push_back({"open", texts.open, true});
  items.push_back({"quit", texts.quit, true});
  return items;
}

std::string tray_tooltip(const Texts& texts, const std::vector<TraySession>& sessions) {
  if (sessions.empty()) return "Pontra";
  std::vector<std::string> lines;
  for (const TraySession& s : sessions) {
    if (s.camera) lines.push_back(fill_name(texts.camera_on, s.label));
  }
  for (const TraySession& s : sessions) lines.push_back(fill_name(texts.connected, s.label));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace pontra::app
