#pragma once

// The shell's state record: the one `AppState` through which every command, task and handler reaches the
// settings, the host service and the per-window bookkeeping, and the few process-wide values kept beside it.
// Every mutable field has its own mutex; no code holds two of them at once, nor one across a wait.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "engine/host/cmd.hpp"
#include "engine/host/event.hpp"
#include "engine/host/handle.hpp"
#include "engine/util/guarded.hpp"
#include "engine/util/json_value.hpp"
#include "shell/access_guard/check.hpp"
#include "shell/config/config.hpp"
#include "shell/config/persist.hpp"
#include "shell/core/session_info.hpp"
#include "shell/trust/trust_store.hpp"

namespace pontra::app {

using util::Guarded;

// SipHash under keys drawn at random for each map, so that texts from the network cannot be chosen to collide.
struct KeyedHash {
  using is_transparent = void;
  KeyedHash();
  std::size_t operator()(std::string_view text) const noexcept;
  std::uint64_t k0;
  std::uint64_t k1;
};

template <class V>
using KeyedMap = std::unordered_map<std::string, V, KeyedHash, std::equal_to<>>;
using KeyedSet = std::unordered_set<std::string, KeyedHash, std::equal_to<>>;


// One recovery key as a consent window receives it: the identifier the host service gave the key and its text.
// The text's whole buffer, spare capacity included, is overwritten with zeros whenever the item lets go of it
// (replaced, moved from or destroyed); the item cannot be copied.
struct BitlockerKeyItem {
  std::string id;
  std::string key;

  BitlockerKeyItem() = default;
  BitlockerKeyItem(std::string id_, std::string key_) noexcept : id(std::move(id_)), key(std::move(key_)) {}
  BitlockerKeyItem(const BitlockerKeyItem&) = delete;
  BitlockerKeyItem& operator=(const BitlockerKeyItem&) = delete;
  BitlockerKeyItem(BitlockerKeyItem&& other) noexcept : id(std::move(other.id)), key(std::move(other.key)) {
    other.wipe();
  }
  BitlockerKeyItem& operator=(BitlockerKeyItem&& other) noexcept {
    if (this != &other) {
      wipe();
      id = std::move(other.id);
      key = std::move(other.key);
      other.wipe();
    }
    return *this;
  }
  ~BitlockerKeyItem() { wipe(); }
  void wipe() noexcept;
};

// The keys parked for a session's consent window, for one request of its viewer.
struct ShownBitlockerKeys {
  std::uint32_t request_id = 0;
  std::vector<BitlockerKeyItem> items;
};

// The access change held for confirmation at the computer (shell/access_guard).
using PendingAccessChange = access_guard::PendingAccessChange;

enum class SecurityState { unknown, no, yes };

// The host's connection state as the shell last heard it: every start sets `connecting`, the host's events
// `online` or `offline`.
namespace status {
struct Connecting {
  bool operator==(const Connecting&) const = default;
};
struct Online {
  std::string id;
  std::optional<std::string> alias;  // this computer's alias
  bool invite_only_unconfirmed = false;
  bool operator==(const Online&) const = default;
};
struct Offline {
  std::uint64_t retry_in_secs = 0;
  bool operator==(const Offline&) const = default;
};
}  // namespace status
using StatusView = std::variant<status::Connecting, status::Online, status::Offline>;

struct AppState {
  AppState(std::filesystem::path data_dir, trust::TrustStore trust, config::Config config,
           std::optional<PendingAccessChange> pending);

  const std::filesystem::path data_dir;
  trust::TrustStore trust;  // the viewer's pins, identity key and pending exchanges
  config::SettingsCell config;
  Guarded<std::optional<host::HostHandle>> host;  // none: no host service runs
  Guarded<StatusView> registration;
  Guarded<KeyedMap<SessionInfo>> sessions;     // incoming and running sessions, by session id
  Guarded<KeyedSet> live_viewers;  // labels of viewer windows whose connection is live
  Guarded<KeyedMap<std::string>> viewer_passwords;
  Guarded<KeyedMap<std::string>> viewer_messages;
  Guarded<KeyedMap<std::string>> viewer_tickets;
  // The password each viewer page took last, given to it again when its page loads anew after a crash.
  Guarded<KeyedMap<std::string>> viewer_held_passwords;
  Guarded<std::string> signal_url_in_use;
  Guarded<SecurityState> security_state{SecurityState::unknown};
  Guarded<KeyedSet> camera_sessions;  // session ids whose camera is on
  // The program minimised the main window as a session started: it is brought back when the last session ends.
  Guarded<bool> main_minimised_for_session{false};
  // The network facts last reported by a host: an object with "network" and "relays", each the JSON form of the
  // last such event, in that order; empty at start and kept across host restarts.
  Guarded<json::Value> network_status{json::Value::object()};
  // The host lists whose files could not be read, one per list, the latest report of each; kept across host
  // restarts, so the person is told for the whole run.
  Guarded<std::vector<host::event::ListUnreadable>> unreadable_lists;
  Guarded<KeyedMap<ShownBitlockerKeys>> shown_bitlocker_keys;  // by session id
  Guarded<std::optional<PendingAccessChange>> pending_access;
  // Holders of the protected-screen guard, "label/holder"; the guard is on while the set is not empty. Locked
  // before `host` whenever both are needed.
  Guarded<KeyedSet> guard_holders;
};

// Viewer window labels whose page reported ready.
Guarded<KeyedSet>& ready_viewers();

// The requests that commands hand to the running host service without waiting.
namespace host_request {
struct PasswordHash {
  std::optional<std::string> hash;
};
struct UnpinAccount {};
struct AllowList {
  std::vector<std::string> entries;
};
struct OwnDevices {
  bool ask = true;  // the setting; the service is told the negation
};
struct CameraUnattended {
  bool on = false;
};
struct ClipDirections {
  bool send = false;
  bool receive = false;
};
struct Network {
  host::NetworkSettings settings;
};
struct OwnDeviceFiles {
  bool ask = true;  // the setting; the service is told the negation
};
struct ForceRelay {
  bool on = false;
};
}  // namespace host_request

using HostRequest = std::variant<host_request::PasswordHash, host_request::UnpinAccount, host_request::AllowList,
                                 host_request::OwnDevices, host_request::CameraUnattended, host_request::ClipDirections,
                                 host_request::Network, host_request::OwnDeviceFiles, host_request::ForceRelay>;

host::HostCmd to_host_cmd(HostRequest request);

// Under the host lock: sends the request when a host service runs, drops it otherwise. Never fails or waits.
void send_host_request(AppState& state, HostRequest request);

// Under the host lock: `f` with the running host service's handle; nothing without one.
template <class F>
void with_host(AppState& state, F&& f) {
  state.host.with([&](std::optional<host::HostHandle>& host) {
    if (host) std::forward<F>(f)(*host);
  });
}

// Under the host lock: when a host service runs, `verify` checks the downloaded signed list with the handle and
// its answer goes to `slot`; otherwise the slot stays as it is.
template <class Slot, class Verify>
void with_host_signed_list(AppState& state, Slot& slot, const json::Value& document, Verify&& verify) {
  state.host.with([&](std::optional<host::HostHandle>& host) {
    if (host) slot = std::forward<Verify>(verify)(*host, document);
  });
}

// Saves the settings (config.json, identity.json and the approved access settings); failures stay silent.
void persist_settings(AppState& state);
// Hands the host settings object to the running host service without waiting; nothing without one.
void push_host_settings(AppState& state);

// A command's response body: the JSON text itself, or "null" when there is none.
std::string json_or_null(std::optional<std::string> json_text);

}  // namespace pontra::app
