#pragma once

// The device's Ed25519 identity key and the statements it signs: the DTLS binding that ties a session's DTLS
// fingerprints to the signer and its role, and the trusted-device proof over a server-issued token.
// Pure functions over texts and bytes; reading and writing `identity.key` is the engine's job.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/encoding.hpp"
#include "crypto/result.hpp"

namespace pontra::crypto {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// An Ed25519 key pair (RFC 8032, pure Ed25519). The seed is the secret; it is wiped when the object goes.
class IdentityKey {
 public:
  static IdentityKey from_seed(std::span<const std::uint8_t, 32> seed);
  IdentityKey(const IdentityKey&) = default;
  IdentityKey& operator=(const IdentityKey&) = default;
  ~IdentityKey();

  std::span<const std::uint8_t, 32> seed() const { return std::span<const std::uint8_t, 32>(secret_.data(), 32); }
  const PublicKey& public_key() const { return public_; }
  // The public key as the system writes it everywhere: 43 characters of base64url.
  std::string public_key_text() const { return base64url_encode(public_); }

  Signature sign(std::span<const std::uint8_t> message) const;

 private:
  IdentityKey() = default;
  std::array<std::uint8_t, 64> secret_{};  // libsodium's form: seed followed by the public key
  PublicKey public_{};
};

// A key whose seed comes from the secure random source; fails only when that source cannot start.
Expected<IdentityKey> generate_identity_key();

// The content of `identity.key`: the seed as 64 lower-case hexadecimal digits, no line end.
std::string identity_key_file_text(const IdentityKey& key);
// Reads that content back: white space around the digits and digits of either case are accepted; anything else
// fails with "uszkodzony identity.key".
Expected<IdentityKey> parse_identity_key_file(std::string_view text);

inline constexpr std::string_view kDamagedIdentityKey = "uszkodzony identity.key";

// A public key text that decodes from base64url to 32 bytes forming a valid point of the prime-order group.
std::optional<PublicKey> decode_public_key(std::string_view text);
// Standard Ed25519 verification (canonical scalar, no small-order key).
bool verify_signature(const PublicKey& key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> sig);

// The first 16 digits of the lower-case hexadecimal SHA-256 of the decoded key; an undecodable text counts as
// zero bytes. Used only in log lines.
std::string short_key_id(std::string_view public_key_text);

// base64url of the signature over "krv-trusted-v1|<token>|<ts>".
std::string sign_trusted(const IdentityKey& key, std::string_view token, std::uint64_t ts);

// The signed statement sent beside an SDP offer ("viewer") or answer ("host"). On the wire it is
// {"fp": ..., "sig": ..., "v": 1}.
struct DtlsBinding {
  static constexpr int kVersion = 1;
  std::string fp;   // the signer's fingerprint list of the SDP
  std::string sig;  // base64url of the 64-byte signature
};

// The members of a received binding object, each present only when it was a JSON string. A binding that was
// absent or not an object is passed as std::nullopt.
struct DtlsBindingFields {
  std::optional<std::string> fp;
  std::optional<std::string> sig;
};

enum class DtlsBindingError { Missing, NoKey, KeyChanged, BadSignature, NoFingerprint };
std::string_view to_string(DtlsBindingError e);

// The normalised fingerprint list of an SDP: "<algorithm lower-case> <VALUE UPPER-CASE>" entries from its
// "a=fingerprint:" lines, sorted by bytes, without duplicates, joined by ",". No fingerprints: empty text.
std::string normalize_fingerprints(std::string_view sdp);
// One entry from one fingerprint value, or nothing when the value holds no space.
std::optional<std::string> normalize_fingerprint(std::string_view value);

DtlsBinding sign_dtls_binding(const IdentityKey& key, std::string_view session, std::string_view role,
                              std::string_view sdp);

// Checks a peer's binding; returns the key text that verified (the one to pin). `pinned` is the key remembered
// for the peer, `server` the key the signalling server named; `role` is the peer's role. A changed key is reported
// before the binding is looked at.
Expected<std::string, DtlsBindingError> verify_dtls_binding(std::optional<std::string_view> pinned,
                                                            std::optional<std::string_view> server,
                                                            std::string_view session, std::string_view role,
                                                            std::string_view sdp,
                                                            const std::optional<DtlsBindingFields>& binding);

}  // namespace pontra::crypto
