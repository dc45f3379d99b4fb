#include "engine/account/tokens.hpp"

#include "crypto/primitives.hpp"
#include "engine/util/json_reader.hpp"

namespace pontra::account {
namespace {

using json::required;

Unexpected<Error> fail_with(std::string_view text) { return fail(std::string(text)); }

std::string_view strip_padding(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  return text;
}

// A key text that decodes to a point of the prime-order group; small-order and non-canonical points are refused.
std::optional<crypto::PublicKey> decode_key(std::string_view text) {
  return crypto::decode_public_key(strip_padding(text));
}

std::string signed_message(std::string_view label, std::string_view payload) {
  std::string message(label);
  message += payload;
  return message;
}

// Both token kinds share the expiry rule; the sum saturates so that a far-future `exp` cannot wrap to the past.
bool within_grace(std::uint64_t exp, std::uint64_t now) {
  const std::uint64_t until = exp > UINT64_MAX - kExpiryGraceSecs ? UINT64_MAX : exp + kExpiryGraceSecs;
  return until >= now;
}

struct HostAccount {
  std::uint32_t v = 0;
  std::string kid;
  std::string host_id;
  std::string host_pub;
  std::string account_hash;
  std::uint64_t exp = 0;
};

Result<HostAccount> read_host_account(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(std::move(value).error());
  HostAccount h;
  json::Record rec(*value, "HostAccount");
  rec.field("v", h.v, required).field("kid", h.kid, required).field("host_id", h.host_id, required);
  rec.field("host_pub", h.host_pub, required).field("account_hash", h.account_hash, required);
  rec.field("exp", h.exp, required);
  return rec.finish(std::move(h));
}

struct OwnerPayload {
  std::uint32_t v = 0;
  std::string kid;
  std::string session;
  std::string host_id;
  std::string viewer_id;
  std::string viewer_pub;
  std::uint64_t exp = 0;
  std::optional<std::string> account_hash;
};

Result<OwnerPayload> read_owner_payload(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(std::move(value).error());
  OwnerPayload p;
  json::Record rec(*value, "Payload");
  rec.field("v", p.v, required).field("kid", p.kid, required).field("session", p.session, required);
  rec.field("host_id", p.host_id, required).field("viewer_id", p.viewer_id, required);
  rec.field("viewer_pub", p.viewer_pub, required).field("exp", p.exp, required);
  rec.field("account_hash", p.account_hash);
  return rec.finish(std::move(p));
}

bool is_text(const json::Value* v, std::string_view expected) {
  return v != nullptr && v->is_string() && *v->if_string() == expected;
}

}  // namespace

std::optional<crypto::Bytes> decode_b64url_lenient(std::string_view text) {
  auto bytes = crypto::base64url_decode(strip_padding(text));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string account_fingerprint(const crypto::PublicKey& key) {
  const crypto::Digest digest = crypto::sha256(key);
  return crypto::hex_encode(std::span<const std::uint8_t>(digest.data(), 8));
}

Result<std::string> verify_server_signature(const OwnerSig& envelope, std::string_view label, ServerKeys keys) {
  const auto sig = decode_b64url_lenient(envelope.sig);
  if (!sig || sig->size() != 64) return fail_with(kBadSignatureFormat);
  const std::string message = signed_message(label, envelope.payload);
  if (keys.empty()) return fail_with(kNoServerKeys);
  for (const ServerKey& entry : keys) {
    const auto key = decode_key(entry.key);
    if (!key) continue;
    if (crypto::verify_signature(*key, crypto::as_bytes(message), *sig)) return std::string(entry.kid);
  }
  return fail_with(kServerSignatureMismatch);
}

Result<HostAccountGrant> verify_host_account_token(const OwnerSig& envelope, std::string_view host_id,
                                                   std::string_view host_pub, std::uint64_t now, ServerKeys keys) {
  auto kid = verify_server_signature(envelope, kHostAccountLabel, keys);
  if (!kid) return fail(std::move(kid).error());
  const auto token = read_host_account(envelope.payload);
  if (!token) return fail_with(kBadContent);
  if (token->v != 1 || token->kid != *kid) return fail_with(kVersionOrKid);
  if (token->host_id != host_id || token->host_pub != host_pub) return fail_with(kOtherHost);
  if (token->account_hash.empty()) return fail_with(kNoAccount);
  if (!within_grace(token->exp, now)) return fail_with(kExpired);
  return HostAccountGrant{token->account_hash, token->exp};
}

Result<std::optional<std::string>> verify_owner_sig(const OwnerSig& envelope, std::string_view session,
                                                    std::string_view host_id, std::string_view viewer_id,
                                                    std::optional<std::string_view> viewer_pub, std::uint64_t now,
                                                    ServerKeys keys) {
  auto kid = verify_server_signature(envelope, kOwnerLabel, keys);
  if (!kid) return fail(std::move(kid).error());
  auto token = read_owner_payload(envelope.payload);
  if (!token) return fail_with(kBadContent);
  if (token->v != 1 || token->kid != *kid) return fail_with(kVersionOrKid);
  if (token->session != session || token->host_id != host_id || token->viewer_id != viewer_id)
    return fail_with(kOtherSession);
  if (!viewer_pub || *viewer_pub != token->viewer_pub) return fail_with(kOtherViewerKey);
  if (!within_grace(token->exp, now)) return fail_with(kExpired);
  return std::move(token->account_hash);
}

Result<void> verify_device_cert(const OwnerSig& envelope, std::string_view account_pub, std::string_view device_id,
                                std::string_view device_pub) {
  const auto key = decode_key(account_pub);
  if (!key) return fail_with(kBadAccountKey);
  const auto sig = decode_b64url_lenient(envelope.sig);
  if (!sig || sig->size() != 64) return fail_with(kBadSignatureFormat);
  const std::string message = signed_message(kDeviceCertLabel, envelope.payload);
  if (!crypto::verify_signature(*key, crypto::as_bytes(message), *sig)) return fail_with(kAccountSignatureMismatch);

  // A member named twice could be read differently by another verifier, so such a payload is not readable.
  json::ReadOptions options;
  options.unique_keys = true;
  const auto payload = json::parse(envelope.payload, options);
  if (!payload) return fail_with(kBadContent);
  const json::Value* v = payload->find("v");
  const bool version_ok = v != nullptr && v->kind() == json::Kind::u64 && v->raw_u64() == 1;
  if (!version_ok || !is_text(payload->find("account_pub"), account_pub) ||
      !is_text(payload->find("account_fp"), account_fingerprint(*key)))
    return fail_with(kVersionOrAccountKey);
  if (!is_text(payload->find("device_id"), device_id) || !is_text(payload->find("device_pub"), device_pub))
    return fail_with(kOtherDevice);
  return {};
}

}  // namespace pontra::account
