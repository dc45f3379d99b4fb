#pragma once

// The checks on signed statements: the service's host-account and owner tokens and an account's device
// certificates, all carried in an `OwnerSig` envelope whose signature covers a label followed by the payload text
// exactly as received. Pure functions: no files, no state, no logging. Each stops at its first failing step and
// fails with that step's fixed text (the k... constants below), which the caller logs or passes on.
//
// Keys and signatures are base64url; every trailing "=" is removed before the strict decoding, so padded and
// unpadded forms both pass. Keys that are not points of the prime-order group (small-order keys included) are
// refused: with such a key anyone could produce a signature that verifies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/encoding.hpp"
#include "crypto/identity.hpp"
#include "engine/account/server_keys.hpp"
#include "engine/signal/records.hpp"
#include "engine/util/result.hpp"

namespace pontra::account {

using signal::OwnerSig;

inline constexpr std::string_view kHostAccountLabel = "krv-hostacct-v1|";
inline constexpr std::string_view kOwnerLabel = "krv-owner-v1|";
inline constexpr std::string_view kDeviceCertLabel = "krv-devcert-v1|";

inline constexpr std::string_view kBadSignatureFormat = "zly format podpisu";
inline constexpr std::string_view kNoServerKeys = "brak kluczy serwera w programie";
inline constexpr std::string_view kServerSignatureMismatch = "podpis nie pasuje do klucza serwera";
inline constexpr std::string_view kBadContent = "zla tresc";
inline constexpr std::string_view kVersionOrKid = "wersja albo kid";
inline constexpr std::string_view kOtherHost = "inny host albo klucz hosta";
inline constexpr std::string_view kNoAccount = "bez konta";
inline constexpr std::string_view kExpired = "wygasl";
inline constexpr std::string_view kOtherSession = "inna sesja, host albo podglad";
inline constexpr std::string_view kOtherViewerKey = "inny klucz podgladu";
inline constexpr std::string_view kBadAccountKey = "zly klucz konta";
inline constexpr std::string_view kAccountSignatureMismatch = "podpis nie pasuje do klucza konta";
inline constexpr std::string_view kVersionOrAccountKey = "wersja albo klucz konta";
inline constexpr std::string_view kOtherDevice = "inne urzadzenie";

// Tokens stay valid this long past their `exp`, for clocks that differ.
inline constexpr std::uint64_t kExpiryGraceSecs = 60;

// base64url after removing every trailing "="; none for any other fault.
std::optional<crypto::Bytes> decode_b64url_lenient(std::string_view text);

// SHA-256 of the 32 key bytes; the first 8 bytes of the digest as 16 lower-case hexadecimal digits.
std::string account_fingerprint(const crypto::PublicKey& key);

// The kid of the first key in `keys` whose signature over label + payload verifies. Keys that do not decode are
// passed over silently.
Result<std::string> verify_server_signature(const OwnerSig& envelope, std::string_view label,
                                            ServerKeys keys = builtin_server_keys());

struct HostAccountGrant {
  std::string account_hash;
  std::uint64_t exp = 0;
  bool operator==(const HostAccountGrant&) const = default;
};

// A host-account token for this host and key, not expired at `now` (Unix seconds) beyond the grace.
Result<HostAccountGrant> verify_host_account_token(const OwnerSig& envelope, std::string_view host_id,
                                                   std::string_view host_pub, std::uint64_t now,
                                                   ServerKeys keys = builtin_server_keys());

// An owner token for this session, host, viewer and viewer key; gives the token's account hash, if any.
Result<std::optional<std::string>> verify_owner_sig(const OwnerSig& envelope, std::string_view session,
                                                    std::string_view host_id, std::string_view viewer_id,
                                                    std::optional<std::string_view> viewer_pub, std::uint64_t now,
                                                    ServerKeys keys = builtin_server_keys());

// A certificate signed by the account key `account_pub` (text as given: the payload must repeat it byte for byte)
// for this device ID and device key.
Result<void> verify_device_cert(const OwnerSig& envelope, std::string_view account_pub, std::string_view device_id,
                                std::string_view device_pub);

}  // namespace pontra::account
