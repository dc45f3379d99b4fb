// A viewer on one of the owner's own devices reads or changes this computer's settings. Every key and value is
// checked first, a change that weakens a protection is left to the person at the computer, and nothing is applied
// unless the whole submission passes.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/host/allow_list.hpp"
#include "engine/host/handlers.hpp"
#include "engine/log/log.hpp"

namespace pontra::host {
namespace {

namespace sc = session::session_cmd;

enum class Kind { name, boolean };

struct ViewerSetting {
  std::string_view key;
  Kind kind;
  std::optional<bool> weakening;  // the value only the person at the computer may choose
};

constexpr ViewerSetting kViewerSettings[] = {
    {"allow_own_device_files", Kind::boolean, true},
    {"audio", Kind::boolean, std::nullopt},
    {"keep_awake", Kind::boolean, std::nullopt},
    {"mask_passwords", Kind::boolean, false},
    {"name", Kind::name, std::nullopt},
    {"record_auto", Kind::boolean, false},
};

const ViewerSetting* viewer_setting(std::string_view key) {
  for (const ViewerSetting& v : kViewerSettings) {
    if (v.key == key) return &v;
  }
  return nullptr;
}

bool valid_value(const ViewerSetting& v, const json::Value& value) {
  if (v.kind == Kind::boolean) return value.is_bool();
  const auto text = value.as_string();
  return text && valid_device_name(*text);
}

void send_error(const SessionEntry& e, std::string_view code, std::string_view msg) {
  json::Value reply = json::Value::object();
  reply.add("code", code);
  reply.add("msg", msg);
  reply.add("t", "error");
  host_send_session(e, sc::SendJson{std::move(reply)});
}

void send_settings(const HostState& s, const SessionEntry& e, const std::vector<std::string>& changed) {
  json::Value names = json::Value::array();
  for (const std::string& k : changed) names.push(k);
  json::Value reply = json::Value::object();
  reply.add("changed", std::move(names));
  reply.add("t", "host_settings");
  reply.add("values", s.host_settings.is_object() ? s.host_settings : json::Value::object());
  host_send_session(e, sc::SendJson{std::move(reply)});
}

// ["a", "b"], as the log line writes the changed keys.
std::string key_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"' + keys[i] + '"';
  }
  return out + "]";
}

}  // namespace

void host_viewer_settings(HostState& s, session::to_host::HostSettings&& m, const Now&) {
  const SessionEntry* e = find_session(s, m.session);
  if (!e) return;
  if (!e->active() || !e->own_device) {
    log::info(kLogTarget, "sesja {}: ustawienia hosta - odmowa (nie urzadzenie z konta hosta)", m.session);
    send_error(*e, "not_own_device", "host settings only from your own device");
    return;
  }
  if (!m.values) {
    send_settings(s, *e, {});
    return;
  }
  const json::Object* submitted = m.values->if_object();
  if (!submitted) {
    // Not an object of settings at all: nothing to name but the whole submission.
    log::info(kLogTarget, "sesja {}: ustawienia hosta - niepoprawne {}", m.session, "");
    send_error(*e, "bad_setting", "");
    return;
  }
  std::vector<const json::Member*> members;
  for (const json::Member& member : *submitted) members.push_back(&member);
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  // A key given twice counts once, with its later value.
  std::vector<const json::Member*> unique;
  for (const json::Member* member : members) {
    if (!unique.empty() && unique.back()->key == member->key) unique.pop_back();
    unique.push_back(member);
  }
  members = std::move(unique);

  for (const json::Member* member : members) {
    const ViewerSetting* v = viewer_setting(member->key);
    if (v && valid_value(*v, member->value)) continue;
    log::info(kLogTarget, "sesja {}: ustawienia hosta - niepoprawne {}", m.session, member->key);
    send_error(*e, "bad_setting", member->key);
    return;
  }
  for (const json::Member* member : members) {
    const ViewerSetting& v = *viewer_setting(member->key);
    if (!v.weakening || member->value.as_bool() != v.weakening) continue;
    const json::Value* held = s.host_settings.find(member->key);
    if (held && held->as_bool() == v.weakening) continue;
    log::warn(kLogTarget, "sesja {}: ustawienia hosta - oslabienie {} odrzucone (tylko przy komputerze)", m.session,
              member->key);
    send_error(*e, "local_only", member->key);
    return;
  }

  std::vector<std::string> changed;
  json::Value new_values = json::Value::object();
  for (const json::Member* member : members) {
    const json::Value* held = s.host_settings.find(member->key);
    if (held && *held == member->value) continue;
    changed.push_back(member->key);
    new_values.add(member->key, member->value);
    host_put_setting(s, member->key, member->value);
  }
  send_settings(s, *e, changed);
  if (changed.empty()) return;
  log::info(kLogTarget, "sesja {} ({}): ustawienia hosta zmienione: {}", m.session, e->from_id, key_list(changed));
  host_emit_event(s, event::HostSettingsChanged{m.session, e->from_name, changed, std::move(new_values)});
}

}  // namespace pontra::host
