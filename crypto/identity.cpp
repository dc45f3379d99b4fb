#include "crypto/identity.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "crypto/primitives.hpp"

namespace pontra::crypto {
namespace {

constexpr std::string_view kDtlsLabel = "krv-dtls-v1";
constexpr std::string_view kFingerprintPrefix = "a=fingerprint:";

// Unicode White_Space code points; the texts trimmed here are ASCII in practice, but a peer's SDP is not trusted
// to be, and both sides must trim alike.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  char32_t cp = 0;
  while (!s.empty()) {
    std::size_t n = decode_utf8(s, cp);
    if (n == 0 || !is_white_space(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t n = 0;
    for (std::size_t back = 1; back <= 4 && back <= s.size(); ++back) {
      std::string_view tail = s.substr(s.size() - back);
      if (decode_utf8(tail, cp) == back) {
        n = back;
        break;
      }
    }
    if (n == 0 || !is_white_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

void ascii_lower(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

void ascii_upper(std::string& s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

// The fingerprint value of one SDP line, when the line is a fingerprint line.
std::optional<std::string_view> fingerprint_value(std::string_view line) {
  line = trim(line);
  if (!line.starts_with(kFingerprintPrefix)) return std::nullopt;
  return line.substr(kFingerprintPrefix.size());
}

std::string join_sorted_unique(std::vector<std::string> entries) {
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ',';
    out += e;
  }
  return out;
}

std::string binding_message(std::string_view session, std::string_view role, std::string_view fp) {
  std::string m;
  m.reserve(kDtlsLabel.size() + session.size() + role.size() + fp.size() + 3);
  m.append(kDtlsLabel).append("|").append(session).append("|").append(role).append("|").append(fp);
  return m;
}

}  // namespace

IdentityKey IdentityKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  IdentityKey k;
  crypto_sign_seed_keypair(k.public_.data(), k.secret_.data(), seed.data());
  return k;
}

IdentityKey::~IdentityKey() { wipe(secret_.data(), secret_.size()); }

Signature IdentityKey::sign(std::span<const std::uint8_t> message) const {
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

Expected<IdentityKey> generate_identity_key() {
  auto seed = random_bytes(32);
  if (!seed) return failure(std::move(seed).error());
  IdentityKey key = IdentityKey::from_seed(std::span<const std::uint8_t, 32>(seed->data(), 32));
  wipe(*seed);
  return key;
}

std::string identity_key_file_text(const IdentityKey& key) { return hex_encode(key.seed()); }

Expected<IdentityKey> parse_identity_key_file(std::string_view text) {
  text = trim(text);
  if (text.size() != 64) return failure(std::string(kDamagedIdentityKey));
  auto seed = hex_decode(text);
  if (!seed) return failure(std::string(kDamagedIdentityKey));
  IdentityKey key = IdentityKey::from_seed(std::span<const std::uint8_t, 32>(seed->data(), 32));
  wipe(*seed);
  return key;
}

std::optional<PublicKey> decode_public_key(std::string_view text) {
  auto bytes = base64url_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  if (!sodium_ready() || crypto_core_ed25519_is_valid_point(bytes->data()) != 1) return std::nullopt;
  PublicKey pk{};
  std::copy(bytes->begin(), bytes->end(), pk.begin());
  return pk;
}

bool verify_signature(const PublicKey& key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> sig) {
  if (sig.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

std::string short_key_id(std::string_view public_key_text) {
  auto bytes = base64url_decode(public_key_text);
  Bytes data = bytes ? std::move(bytes).value() : Bytes{};
  return hex_encode(sha256(data)).substr(0, 16);
}

std::string sign_trusted(const IdentityKey& key, std::string_view token, std::uint64_t ts) {
  std::string message = "krv-trusted-v1|";
  message.append(token).append("|").append(std::to_string(ts));
  return base64url_encode(key.sign(as_bytes(message)));
}

std::string_view to_string(DtlsBindingError e) {
  switch (e) {
    case DtlsBindingError::Missing:
      return "Missing";
    case DtlsBindingError::NoKey:
      return "NoKey";
    case DtlsBindingError::KeyChanged:
      return "KeyChanged";
    case DtlsBindingError::BadSignature:
      return "BadSignature";
    case DtlsBindingError::NoFingerprint:
      return "NoFingerprint";
  }
  return "BadSignature";
}

std::optional<std::string> normalize_fingerprint(std::string_view value) {
  value = trim(value);
  std::size_t space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string algorithm(value.substr(0, space));
  std::string digest(trim(value.substr(space + 1)));
  ascii_lower(algorithm);
  ascii_upper(digest);
  return algorithm + ' ' + digest;
}

std::string normalize_fingerprints(std::string_view sdp) {
  std::vector<std::string> entries;
  while (!sdp.empty()) {
    std::size_t nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    sdp = nl == std::string_view::npos ? std::string_view{} : sdp.substr(nl + 1);
    if (auto value = fingerprint_value(line)) {
      if (auto entry = normalize_fingerprint(*value)) entries.push_back(std::move(*entry));
    }
  }
  return join_sorted_unique(std::move(entries));
}

DtlsBinding sign_dtls_binding(const IdentityKey& key, std::string_view session, std::string_view role,
                              std::string_view sdp) {
  DtlsBinding b;
  b.fp = normalize_fingerprints(sdp);
  b.sig = base64url_encode(key.sign(as_bytes(binding_message(session, role, b.fp))));
  return b;
}

Expected<std::string, DtlsBindingError> verify_dtls_binding(std::optional<std::string_view> pinned,
                                                            std::optional<std::string_view> server,
                                                            std::string_view session, std::string_view role,
                                                            std::string_view sdp,
                                                            const std::optional<DtlsBindingFields>& binding) {
  if (!pinned && !server) return failure(DtlsBindingError::NoKey);
  if (pinned && server && *pinned != *server) return failure(DtlsBindingError::KeyChanged);
  std::string_view key_text = pinned ? *pinned : *server;

  if (!binding) return failure(DtlsBindingError::Missing);
  std::string sdp_list = normalize_fingerprints(sdp);
  if (sdp_list.empty()) return failure(DtlsBindingError::NoFingerprint);
  if (!binding->fp) return failure(DtlsBindingError::BadSignature);

  // Each piece of the signed list is read as if it were one SDP fingerprint line of its own, so the list may
  // differ from the SDP's in case, order, spacing and repetition but not in content.
  std::vector<std::string> entries;
  std::string_view rest = *binding->fp;
  for (;;) {
    std::size_t comma = rest.find(',');
    std::string line(kFingerprintPrefix);
    line.append(trim(rest.substr(0, comma)));
    if (auto value = fingerprint_value(line)) {
      if (auto entry = normalize_fingerprint(*value)) entries.push_back(std::move(*entry));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (join_sorted_unique(std::move(entries)) != sdp_list) return failure(DtlsBindingError::BadSignature);

  auto key = decode_public_key(key_text);
  if (!key) return failure(DtlsBindingError::BadSignature);
  if (!binding->sig) return failure(DtlsBindingError::BadSignature);
  auto sig = base64url_decode(*binding->sig);
  if (!sig || sig->size() != crypto_sign_BYTES) return failure(DtlsBindingError::BadSignature);
  if (!verify_signature(*key, as_bytes(binding_message(session, role, *binding->fp)), *sig)) {
    return failure(DtlsBindingError::BadSignature);
  }
  return std::string(key_text);
}

}  // namespace pontra::crypto
