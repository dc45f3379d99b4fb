#include "engine/privacy/settings.hpp"

#include <optional>
#include <utility>

#include "crypto/encoding.hpp"
#include "crypto/identity.hpp"
#include "engine/log/log.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/text.hpp"

namespace pontra::privacy {
namespace {

constexpr std::string_view kSignedPrefix = "finance-list.v1.";
constexpr std::size_t kMinServerNames = 55;

struct SettingsSlot {
  std::mutex mu;
  std::optional<PrivacySettings> stored;
};

// The process-wide records are never destroyed: the detached privacy threads may use them while the process exits.
SettingsSlot& settings_slot() {
  static SettingsSlot* slot = new SettingsSlot;
  return *slot;
}

struct FinanceSlot {
  std::mutex mu;
  std::vector<std::string> sites;
  std::uint64_t version = 0;
};

FinanceSlot& finance_slot() {
  static FinanceSlot* slot = [] {
    auto* s = new FinanceSlot;
    for (const auto site : builtin_finance_sites()) s->sites.emplace_back(site);
    return s;
  }();
  return *slot;
}

std::optional<crypto::Bytes> decode_signature(std::string_view text) {
  text = util::trim(text);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto bytes = crypto::base64url_decode(text);
  if (!bytes) bytes = crypto::base64_decode(text);
  if (!bytes || bytes->size() != 64) return std::nullopt;
  return std::move(*bytes);
}

// "v" must be an integer literal without sign, fraction or exponent: the reader gives exactly those the u64 kind.
std::optional<std::uint64_t> list_version(const json::Value& doc) {
  const json::Value* v = doc.is_object() ? doc.find("v") : nullptr;
  if (!v || v->kind() != json::Kind::u64) return std::nullopt;
  return v->raw_u64();
}

std::vector<std::string> kept_names(const json::Array& items) {
  std::vector<std::string> kept;
  for (const auto& item : items) {
    const std::string* text = item.if_string();
    if (!text) continue;
    std::string name = util::to_lower(util::trim(*text));
    if (name.find('.') == std::string::npos || name.find('/') != std::string::npos) continue;
    kept.push_back(std::move(name));
  }
  return kept;
}

}  // namespace

std::uint64_t WakeGeneration::value() const {
  std::lock_guard lock(mu_);
  return value_;
}

void WakeGeneration::bump() {
  {
    std::lock_guard lock(mu_);
    ++value_;
  }
  cv_.notify_all();
}

std::uint64_t WakeGeneration::wait(std::uint64_t seen, std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return value_ != seen; });
  return value_;
}

WakeGeneration& wake_generation() {
  static WakeGeneration* generation = new WakeGeneration;
  return *generation;
}

void privacy_settings_set(PrivacySettings settings) {
  if (settings.finance_update) {
    const auto& list = *settings.finance_update;
    auto outcome = finance_list_update(list.payload, list.signature, list.key);
    if (outcome) {
      log::info(kPrivacyLog, "ochrona bankowa: lista domen z serwera v{}", *outcome);
    } else if (outcome.error().message != "old") {
      log::warn(kPrivacyLog, "ochrona bankowa: lista domen odrzucona ({})", outcome.error().message);
    }
  }
  log::info(kPrivacyLog, "prywatnosc: zaslanianie {}, recznie {} okien",
            settings.mask_active ? "wlaczone" : "wylaczone", settings.manual_ids.size());
  bool changed = false;
  {
    auto& slot = settings_slot();
    std::lock_guard lock(slot.mu);
    changed = !slot.stored || *slot.stored != settings;
    slot.stored = std::move(settings);
  }
  if (changed) wake_generation().bump();
}

PrivacySettings privacy_settings_snapshot() {
  auto& slot = settings_slot();
  std::lock_guard lock(slot.mu);
  return slot.stored.value_or(PrivacySettings{});
}

void set_privacy(const PrivacySettings& settings) { privacy_settings_set(settings); }

Result<std::uint64_t> finance_list_update(std::string_view payload, std::string_view signature, std::string_view kid,
                                          account::ServerKeys keys) {
  const auto raw_key = account::server_key_for_kid(kid, keys);
  if (!raw_key) return fail("key");
  const auto sig = decode_signature(signature);
  if (!sig) return fail("signature");
  const auto key = crypto::decode_public_key(crypto::base64url_encode(*raw_key));
  if (!key) return fail("key");
  std::string message(kSignedPrefix);
  message += payload;
  if (!crypto::verify_signature(*key, crypto::as_bytes(message), *sig)) return fail("signature");
  auto doc = json::parse(payload);
  if (!doc) return fail("payload");
  const auto version = list_version(*doc);
  if (!version) return fail("payload");

  auto& slot = finance_slot();
  std::size_t length = 0;
  {
    std::lock_guard lock(slot.mu);
    if (*version <= slot.version) return fail("old");
    const json::Value* domains = doc->find("domains");
    const json::Array* items = domains ? domains->if_array() : nullptr;
    if (!items) return fail("payload");
    std::vector<std::string> kept = kept_names(*items);
    if (kept.size() < kMinServerNames) return fail("payload");
    const auto builtin = builtin_finance_sites();
    std::vector<std::string> sites(builtin.begin(), builtin.end());
    for (auto& name : kept) {
      bool known = false;
      for (const auto site : builtin) known = known || site == name;
      if (!known) sites.push_back(std::move(name));
    }
    length = sites.size();
    slot.sites = std::move(sites);
    slot.version = *version;
  }
  log::info(kFinanceLog, "ochrona bankowa: lista domen v{} ({})", *version, length);
  return *version;
}

std::vector<std::string> finance_sites() {
  auto& slot = finance_slot();
  std::lock_guard lock(slot.mu);
  return slot.sites;
}

std::uint64_t finance_list_version() {
  auto& slot = finance_slot();
  std::lock_guard lock(slot.mu);
  return slot.version;
}

}  // namespace pontra::privacy
