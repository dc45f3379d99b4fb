// The host's side of the unattended password exchange, and the device keys that proved the password.
#include "crypto/pake.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "engine/host/handlers.hpp"
#include "engine/identity/statements_json.hpp"
#include "engine/log/log.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/json.hpp"

namespace pontra::host {
namespace {

constexpr std::string_view kPakeKeysFile = "pake-keys.json";
constexpr std::size_t kMaxPakeKeys = 256;
constexpr std::size_t kMaxPakeKeysBytes = 1024 * 1024;

using KeyMap = std::map<std::string, std::string, std::less<>>;

// Loads, checks and writes of the key file never interleave within the process.
std::mutex& pake_keys_lock() {
  static std::mutex mu;
  return mu;
}

// The device keys by device ID; a missing, unreadable or malformed file is an empty map.
KeyMap pake_keys_load(const std::filesystem::path& file) {
  auto text = util::read_file_bounded(file, kMaxPakeKeysBytes);
  if (!text) return {};
  json::ReadOptions options;
  options.unique_keys = true;
  auto v = json::parse(*text, options);
  if (!v || !v->is_object()) return {};
  KeyMap out;
  for (const auto& m : *v->if_object()) {
    const auto* key = m.value.if_string();
    if (!key) return {};
    out.emplace(m.key, *key);
  }
  return out;
}

std::string pake_keys_json(const KeyMap& keys) {
  json::Writer w;
  w.begin_object();
  for (const auto& [id, key] : keys) w.member(id, key);
  w.end_object();
  return std::move(w).take();
}

session::Perm every_permission() {
  return session::Perm{true, true, true, true, true, true, true, true, true, true, true};
}

}  // namespace

bool pake_key_known(const HostState& s, std::string_view from_id, std::string_view key) {
  if (!s.deps.data_dir) return false;
  std::lock_guard lock(pake_keys_lock());
  const KeyMap keys = pake_keys_load(*s.deps.data_dir / kPakeKeysFile);
  auto it = keys.find(from_id);
  return it != keys.end() && it->second == key;
}

void pake_key_store(const HostState& s, std::string_view from_id, std::string_view key) {
  if (!s.deps.data_dir) return;
  std::lock_guard lock(pake_keys_lock());
  const auto file = *s.deps.data_dir / kPakeKeysFile;
  KeyMap keys = pake_keys_load(file);
  if (auto it = keys.find(from_id); it != keys.end() && it->second == key) return;
  keys.insert_or_assign(std::string(from_id), std::string(key));
  if (keys.size() > kMaxPakeKeys) {
    // The pair just stored is the proof made a moment ago; an older member goes instead.
    auto drop = keys.begin();
    if (drop->first == from_id) ++drop;
    keys.erase(drop);
  }
  // A listed key lifts the warning about a changed device key, so the file is written privately. A failure only
  // means the pair is not remembered.
  (void)util::write_file_atomic(file, pake_keys_json(keys));
}

bool host_pake_start(HostState& s, const session::to_host::Hello& h, const Now&) {
  auto* e = find_session(s, h.session);
  if (!e || !s.unattended.hash) return false;
  auto pending = crypto::pake_host_start(*s.unattended.hash, h.session, h.offer_fp, h.answer_fp);
  if (!pending) {
    log::warn(kLogTarget, "sesja {}: PAKE: hash hasla nieobslugiwany", h.session);
    return false;
  }
  json::Value opening = identity::pake_params_value(pending->params);
  e->pake_pending = std::move(pending);
  host_send_session(*e, session::session_cmd::SendJson{std::move(opening)});
  return true;
}

void host_on_pake_reply(HostState& s, session::to_host::PakeReply&& m, const Now& now) {
  auto* e = find_session(s, m.session);
  if (!e) return;
  // Taken out whatever follows: one opening is answered at most once.
  std::optional<crypto::PakeHostPending> pending = std::move(e->pake_pending);
  e->pake_pending.reset();
  if (!pending || !std::holds_alternative<phase::AwaitHello>(e->state)) return;

  const auto host_confirm = crypto::pake_host_finish(std::move(*pending), m.msg, m.confirm);
  if (host_confirm) host_send_session(*e, session::session_cmd::PakeConfirm{*host_confirm});
  const bool proved =
      identity::record_password_attempt(s.unattended, e->from_id, host_confirm.has_value(), now.mono).has_value();
  HelloDecision dec = decision::Deny{std::string(identity::kBadPassword)};
  if (proved) {
    dec = decision::Authorize{every_permission()};
    e->consent_basis = "unattended";
    e->basis_not_unattended = false;
    if (e->device_key) pake_key_store(s, e->from_id, *e->device_key);
  }
  host_hello_decide(s, std::move(m.session), std::move(dec), now);
}

}  // namespace pontra::host
