// The settings the shell pushes into the host, one command each: what each sets, the line it logs and what it
// hands on to the sessions or the signalling client. None of them replies; only the banking settings are saved.
#include <algorithm>
#include <utility>

#include "engine/host/allow_list.hpp"
#include "engine/host/handlers.hpp"
#include "engine/log/log.hpp"
#include "engine/platform/platform.hpp"
#include "engine/util/text.hpp"

namespace pontra::host {
namespace {

namespace sc = session::session_cmd;

// The settings of `ApplyHostSettings` a viewer may read back.
constexpr std::string_view kHostSettingKeys[] = {"name",           "audio",          "keep_awake",
                                                 "record_auto",    "mask_passwords", "allow_own_device_files"};

const char* tf(bool on) { return on ? "true" : "false"; }

template <class C>
void send_all(const HostState& s, const C& c) {
  for (const auto& kv : s.sessions) host_send_session(kv.second, c);
}

bool any_active(const HostState& s) {
  return std::any_of(s.sessions.begin(), s.sessions.end(), [](const auto& kv) { return kv.second.active(); });
}

}  // namespace

void host_put_setting(HostState& s, std::string_view key, json::Value value) {
  if (!s.host_settings.is_object()) s.host_settings = json::Value::object();
  json::Object& members = *s.host_settings.if_object();
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const json::Member& m, std::string_view k) { return m.key < k; });
  if (it != members.end() && it->key == key) {
    it->value = std::move(value);
  } else {
    members.insert(it, json::Member(std::string(key), std::move(value)));
  }
}

platform::PrivacySettings host_privacy_settings(const HostState& s) {
  platform::PrivacySettings p;
  p.manual_ids = s.masked_windows;
  p.revealed_sites = s.revealed_sites;
  if (s.finance_list) p.finance_update = platform::PrivacySettings::SignedList{(*s.finance_list)[0], (*s.finance_list)[1],
                                                                               (*s.finance_list)[2]};
  p.mask_active = s.masking_active;
  p.finance_active = s.finance_active;
  return p;
}

void host_apply_privacy(HostState& s) {
  if (s.deps.platform.privacy_apply) s.deps.platform.privacy_apply(host_privacy_settings(s));
}

void host_finance_save(HostState& s) {
  if (!s.privacy_store_path) return;
  const PrivacyStore store{s.finance_on, s.finance_own, s.mask_own, s.finance_list};
  if (auto written = write_plain(*s.privacy_store_path, privacy_store_json(store)); !written)
    log::warn(kLogTarget, "ochrona bankowa: zapis ustawien: {}", written.error().message);
}

std::optional<PrivacyStore> load_privacy_store(const std::filesystem::path& path) {
  auto store = read_privacy_store(path);
  if (!store) return std::nullopt;
  return std::move(*store);
}

std::optional<std::array<std::string, 3>> keep_signed_list(const HostState& s,
                                                           const std::optional<std::array<std::string, 3>>& list) {
  if (!list || !s.deps.finance_list_update) return std::nullopt;
  auto checked = s.deps.finance_list_update((*list)[0], (*list)[1], (*list)[2]);
  if (checked || checked.error().message == "old") return list;
  return std::nullopt;
}

void on_cmd(HostState& s, cmd::SetPasswordHash&& c, const Now&) {
  std::optional<std::string_view> hash;
  if (c.hash) hash = *c.hash;
  identity::set_password_hash(s.unattended, hash);
}

void on_cmd(HostState& s, cmd::SetAllowList&& c, const Now&) {
  auto parsed = parse_allow_list(c.entries);
  if (auto* error = std::get_if<AllowListError>(&parsed)) {
    // The refused entry may be someone's address: only its length is logged.
    log::warn(kLogTarget, "lista dozwolonych odrzucona - zly wpis ({} znakow), zostaje dotychczasowa",
              util::char_count(error->bad_entry));
    return;
  }
  auto& entries = std::get<std::vector<std::string>>(parsed);
  const std::size_t count = entries.size();
  bool again = false;
  {
    auto& cell = *s.signal_config.unattended_allow;
    std::lock_guard lock(cell.mu);
    again = cell.value.sent && *cell.value.sent != entries;
    cell.value.list = std::move(entries);
  }
  log::info(kLogTarget, "lista dozwolonych (dostep nienadzorowany): {} wpisow", count);
  if (again) s.signal_config.reconnect.notify();
}

void on_cmd(HostState& s, cmd::SetOwnDeviceFiles&& c, const Now&) {
  s.own_device_files = c.on;
  log::info(kLogTarget, "kopiowanie plikow z tego komputera na moje urzadzenia: {}", c.on ? "wlaczone" : "wylaczone");
}

void on_cmd(HostState& s, cmd::SetKeepAwake&& c, const Now&) {
  s.keep_awake = c.on;
  host_put_setting(s, "keep_awake", c.on);
}

void on_cmd(HostState& s, cmd::RefreshCapture&&, const Now&) {
  for (const auto& kv : s.sessions) {
    if (kv.second.active()) host_send_session(kv.second, sc::CaptureRefresh{});
  }
}

void on_cmd(HostState& s, cmd::SetConsole&& c, const Now&) {
  log::info(kLogTarget, "konsola polecen na tym komputerze: {}", c.on ? "wlaczona" : "wylaczona");
  (void)s.cells.console_allowed->exchange(c.on);
  host_emit_event(s, event::ConsoleAllowed{c.on});
  if (!c.on) send_all(s, sc::ConsoleClose{std::nullopt, "disabled"});
}

void on_cmd(HostState& s, cmd::SetForceRelay&& c, const Now&) {
  if (s.force_relay != c.on)
    log::info(kLogTarget,
              "zawsze przez serwer posredniczacy: {} (od nastepnego polaczenia, trwajace sesje bez zmian)", tf(c.on));
  s.force_relay = c.on;
}

void on_cmd(HostState& s, cmd::SetCameraUnattended&& c, const Now&) {
  s.camera_unattended = c.on;
  log::info(kLogTarget, "kamera w sesjach bez nadzoru: {}", c.on ? "dozwolona" : "tylko za zgoda");
  for (const auto& kv : s.sessions) {
    const SessionEntry& e = kv.second;
    const bool someone_there = e.accepted_at_computer || e.basis_not_unattended || e.help_ticket.has_value();
    host_send_session(e, sc::CameraUnattended{someone_there ? false : c.on});
  }
}

void on_cmd(HostState& s, cmd::SetClipSync&& c, const Now&) {
  s.clip_send = c.send;
  s.clip_receive = c.receive;
  log::info(kLogTarget, "schowek tego komputera: wysylanie {}, przyjmowanie {}", tf(c.send), tf(c.receive));
  send_all(s, sc::ClipPolicy{c.send, c.receive});
}

void on_cmd(HostState& s, cmd::SetOwnDevicesNoPassword&& c, const Now&) {
  s.own_devices_no_password = c.on;
  log::info(kLogTarget, "dostep bez hasla z moich urzadzen: {}", c.on ? "wlaczony" : "wylaczony");
}

void on_cmd(HostState& s, cmd::SetMaskPasswords&& c, const Now&) { s.mask_passwords = c.on; }

void on_cmd(HostState& s, cmd::SetFinance&& c, const Now&) {
  const bool weakens = (!c.on && s.finance_on) || (!c.own && s.finance_own);
  if (weakens && any_active(s)) {
    log::warn(kLogTarget, "ochrona bankowa: wylaczenie odrzucone - trwa sesja pontra");
    return;
  }
  log::info(kLogTarget, "ochrona bankowa: {}, przed moimi urzadzeniami {}", c.on ? "wlaczona" : "wylaczona", tf(c.own));
  s.finance_on = c.on;
  s.finance_own = c.own;
  host_finance_save(s);
}

void on_cmd(HostState& s, cmd::SetMaskOwn&& c, const Now&) {
  log::info(kLogTarget, "zaslanianie hasel przy moich urzadzeniach: {}", tf(c.on));
  s.mask_own = c.on;
  host_finance_save(s);
}

void on_cmd(HostState& s, cmd::SetFinanceList&& c, const Now&) {
  auto kept = keep_signed_list(s, std::array<std::string, 3>{std::move(c.list), std::move(c.sig), std::move(c.key)});
  if (!kept) {
    log::warn(kLogTarget, "ochrona bankowa: lista domen odrzucona");
    return;
  }
  s.finance_list = std::move(kept);
  host_finance_save(s);
  host_apply_privacy(s);
}

void on_cmd(HostState& s, cmd::SetInviteOnly&& c, const Now&) {
  const bool before = s.signal_config.invite_only->exchange(c.on);
  if (before != c.on) {
    log::info(kLogTarget, "ochrona ID (tylko zaproszenia i moje urzadzenia): {}", c.on ? "wlaczona" : "wylaczona");
    s.signal_config.reconnect.notify();
  } else if (c.on && c.retry && s.invite_only_unconfirmed) {
    log::info(kLogTarget, "ochrona ID: ponowna rejestracja (serwer jej nie potwierdzil)");
    s.signal_config.reconnect.notify();
  }
}

void on_cmd(HostState& s, cmd::ApplyHostSettings&& c, const Now&) {
  const json::Object* members = c.settings.if_object();
  if (!members) return;
  if (const json::Value* name = c.settings.find("name")) {
    if (const auto text = name->as_string(); text && valid_device_name(*text)) {
      std::lock_guard lock(s.signal_config.name->mu);
      s.signal_config.name->value = std::string(util::trim(*text));
    }
  }
  for (const json::Member& m : *members) {
    if (std::find(std::begin(kHostSettingKeys), std::end(kHostSettingKeys), m.key) != std::end(kHostSettingKeys))
      host_put_setting(s, m.key, m.value);
  }
}

void on_cmd(HostState& s, cmd::SetIdleProtection&& c, const Now&) {
  s.idle_limit = c.idle;
  s.lock_after_last = c.lock_after;
  log::info(kLogTarget, "ochrona sesji: rozlaczenie po bezczynnosci {} min, blokada po sesji {}", c.idle.count() / 60,
            tf(c.lock_after));
}

void on_cmd(HostState& s, cmd::LoadPrivacyStore&& c, const Now&) {
  const std::filesystem::path path(c.path);
  if (auto store = load_privacy_store(path)) {
    log::info(kLogTarget, "ochrona bankowa z pliku: {}, przed moimi urzadzeniami {}", tf(store->finance_on),
              tf(store->finance_own));
    s.finance_on = store->finance_on;
    s.finance_own = store->finance_own;
    s.mask_own = store->mask_own;
    if (auto kept = keep_signed_list(s, store->finance_list)) s.finance_list = std::move(kept);
  }
  s.privacy_store_path = path;
}

}  // namespace pontra::host
