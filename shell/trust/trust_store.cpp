#include "shell/trust/trust_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "crypto/pake.hpp"
#include "engine/identity/identity_key.hpp"
#include "engine/identity/statements_json.hpp"
#include "engine/log/log.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/json_writer.hpp"

namespace pontra::trust {
namespace {

constexpr std::string_view kTarget = "dunmar_remote_lib::trust";
constexpr std::string_view kAliasSuffix = "@pontra";
constexpr std::string_view kOldAliasSuffix = "@qz";

Error os_error(int err) { return Error(std::generic_category().message(err), err); }

// Why an existing file could not be read whole: the error of opening it, a folder in its place, its size beyond
// the cap, or a plain I/O error when the read itself broke.
Error read_failure(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  struct stat st {};
  int err = EIO;
  if (::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      err = EISDIR;
    } else if (static_cast<std::uint64_t>(st.st_size) > kMaxPinFileBytes) {
      err = EFBIG;
    }
  }
  ::close(fd);
  return os_error(err);
}

PinMap parse_pin_map(std::string_view text) {
  auto doc = json::parse(text, {.max_bytes = kMaxPinFileBytes});
  if (!doc || !doc->is_object()) return {};
  PinMap map;
  for (const json::Member& m : *doc->if_object()) {
    const std::string* value = m.value.if_string();
    if (!value) return {};
    map.insert_or_assign(m.key, *value);
  }
  return map;
}

// The file's pins: empty when it is absent or malformed, an error when it exists but cannot be read.
Result<PinMap> load_pin_map(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return PinMap{};
    return fail(os_error(errno));
  }
  auto text = util::read_file_bounded(path, kMaxPinFileBytes);
  if (!text) return fail(read_failure(path));
  return parse_pin_map(*text);
}

}  // namespace

std::optional<std::string> pin_map_get(const PinMap& map, std::string_view name) {
  if (auto it = map.find(name); it != map.end()) return it->second;
  if (!name.ends_with(kAliasSuffix)) return std::nullopt;
  std::string older(name.substr(0, name.size() - kAliasSuffix.size()));
  older += kOldAliasSuffix;
  if (auto it = map.find(older); it != map.end()) return it->second;
  return std::nullopt;
}

std::string pin_file_text(const PinMap& map) {
  json::Writer w(json::Style::pretty);
  w.begin_object();
  for (const auto& [name, value] : map) w.member(name, value);
  w.end_object();
  return std::move(w).take();
}

PinMap read_pin_map(const std::filesystem::path& path) {
  auto map = load_pin_map(path);
  return map ? std::move(*map) : PinMap{};
}

TrustStore::TrustStore(std::filesystem::path data_dir)
    : data_dir_(std::move(data_dir)), keys_path_(data_dir_ / kKeysFile), aliases_path_(data_dir_ / kAliasesFile) {}

TrustStore::TrustStore(TrustStore&& other) noexcept
    : data_dir_(std::move(other.data_dir_)),
      keys_path_(std::move(other.keys_path_)),
      aliases_path_(std::move(other.aliases_path_)),
      key_(std::move(other.key_)),
      pending_(std::move(other.pending_)),
      last_proof_ts_(other.last_proof_ts_) {}

TrustStore open_trust_stores(const std::filesystem::path& data_dir) { return TrustStore(data_dir); }

const crypto::IdentityKey& TrustStore::identity_key() {
  std::lock_guard lock(key_mu_);
  if (!key_) {
    auto loaded = identity::load_or_create_identity_key(data_dir_);
    if (loaded) {
      key_.emplace(std::move(*loaded));
    } else {
      log::warn(kTarget, "klucz instalacji: {} - tymczasowy", loaded.error().message);
      auto fresh = crypto::generate_identity_key();
      // Without a secure random source no key can be made at all; nothing sound can sign in its place.
      if (!fresh) throw std::runtime_error("no secure random source for a temporary identity key");
      key_.emplace(std::move(*fresh));
    }
  }
  return *key_;
}

Result<void> TrustStore::store_pin(PinFile file, std::string_view name, std::string_view value) {
  std::lock_guard lock(pin_mu_);
  const std::filesystem::path& target = path(file);
  // An intact file that passing trouble keeps from being read must not be replaced by one pin.
  auto map = load_pin_map(target);
  if (!map) return fail(std::move(map).error());
  map->insert_or_assign(std::string(name), std::string(value));
  // A file beyond the cap could not be read back: every pin in it would be lost to later checks.
  const std::string text = pin_file_text(*map);
  if (text.size() > kMaxPinFileBytes) return fail(os_error(EFBIG));
  auto written = util::write_file_atomic(target, text);
  if (!written) return fail(written.error().sys_errno ? os_error(written.error().sys_errno) : written.error());
  return {};
}

std::string_view TrustStore::alias_verdict(std::string_view alias, std::string_view device_id) {
  if (auto pinned = pin_map_get(read_pin_map(aliases_path_), alias)) return *pinned == device_id ? "same" : "changed";
  (void)store_pin(PinFile::aliases, alias, device_id);
  return "first";
}

HostVerdict TrustStore::verify_host_binding(std::string_view target, std::string_view session,
                                            std::string_view answer_sdp, const json::Value* binding,
                                            std::optional<std::string_view> server_key) {
  const std::optional<std::string> pinned = pin_map_get(read_pin_map(keys_path_), target);
  std::optional<std::string_view> pinned_view;
  if (pinned) pinned_view = *pinned;
  auto checked = identity::verify_dtls_binding(pinned_view, server_key, session, "host", answer_sdp, binding);
  if (!checked) {
    switch (checked.error()) {
      case crypto::DtlsBindingError::NoKey:
        return HostVerdict::legacy();
      case crypto::DtlsBindingError::KeyChanged:
        return HostVerdict::key_changed(server_key ? std::optional<std::string>(*server_key) : std::nullopt);
      case crypto::DtlsBindingError::Missing:
      case crypto::DtlsBindingError::BadSignature:
      case crypto::DtlsBindingError::NoFingerprint:
        return HostVerdict::bad_signature();
    }
  }
  if (pinned) return HostVerdict::ok(false);
  if (auto stored = store_pin(PinFile::keys, target, *checked); !stored) {
    log::warn(kTarget, "zapis klucza hosta {}: {}", target, stored.error().message);
  }
  return HostVerdict::ok(true);
}

std::vector<std::string> TrustStore::linked_targets(std::string_view target) const {
  const PinMap aliases = read_pin_map(aliases_path_);
  if (auto id = pin_map_get(aliases, target)) return {*id};
  std::vector<std::string> names;
  for (const auto& [alias, id] : aliases) {
    if (id == target) names.push_back(alias);
  }
  return names;
}

std::optional<json::Value> TrustStore::make_trusted_proof(std::string_view token, const util::Clock& clock) {
  const long long now = util::unix_seconds(clock.wall());
  if (now < 0) return std::nullopt;
  std::uint64_t ts = 0;
  {
    std::lock_guard lock(proof_mu_);
    ts = std::max(static_cast<std::uint64_t>(now), last_proof_ts_ + 1);
    last_proof_ts_ = ts;
  }
  return identity::trusted_proof_value(crypto::sign_trusted(identity_key(), token, ts), ts);
}

Result<json::Value> TrustStore::pake_respond(std::string_view password, const json::Value& params,
                                             std::string_view session, std::string_view offer_list,
                                             std::string_view answer_list) {
  auto result =
      crypto::pake_viewer_respond(password, identity::pake_params_input(params), session, offer_list, answer_list);
  if (!result) return fail(std::move(result).error());
  {
    std::lock_guard lock(pending_mu_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->session == session) {
        pending_.erase(it);
        break;
      }
    }
    if (pending_.size() >= kMaxPendingPakes) pending_.pop_front();
    pending_.emplace_back(std::string(session), result->key);
  }
  return identity::pake_reply_value(result->reply);
}

bool TrustStore::check_pake_confirm(std::string_view session, std::string_view confirmation) {
  std::list<PendingPake> taken;
  {
    std::lock_guard lock(pending_mu_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->session == session) {
        taken.splice(taken.end(), pending_, it);
        break;
      }
    }
  }
  if (taken.empty()) return false;
  const PendingPake& entry = taken.front();
  return crypto::pake_confirm_verify(entry.key, "host", entry.session, confirmation);
}

std::size_t TrustStore::pending_count() const {
  std::lock_guard lock(pending_mu_);
  return pending_.size();
}

}  // namespace pontra::trust
