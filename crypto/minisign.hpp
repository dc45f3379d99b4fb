#pragma once

// minisign public keys and signature files, and their verification over Ed25519 (libsodium) with the BLAKE2b-512
// pre-hash. Texts in, verdicts out: reading files and fetching signatures is the caller's job.
//
// A public-key file is two lines: "untrusted comment: ..." and the base64 of "Ed" + 8-byte key id + 32-byte key.
// A signature file is four: "untrusted comment: ...", the base64 of the algorithm ("ED" hashed, "Ed" legacy) + key
// id + 64-byte signature, "trusted comment: ...", and the base64 of the global signature, which covers the 64-byte
// signature followed by the trusted comment's text.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/encoding.hpp"
#include "crypto/identity.hpp"
#include "crypto/result.hpp"

namespace pontra::crypto::minisign {

using KeyId = std::array<std::uint8_t, 8>;

enum class Algorithm {
  Legacy,  // "Ed": the signature covers the data itself
  Hashed,  // "ED": the signature covers the BLAKE2b-512 digest of the data
};

struct PublicKey {
  KeyId key_id{};
  crypto::PublicKey key{};
};

struct SignatureFile {
  Algorithm algorithm = Algorithm::Hashed;
  KeyId key_id{};
  crypto::Signature signature{};
  std::string trusted_comment;  // the third line without its "trusted comment: " prefix
  crypto::Signature global_signature{};
};

// The key id as minisign prints it: the little-endian number in upper-case hexadecimal, without leading zeros.
std::string key_id_text(const KeyId& id);

// The text of a public-key file. A bare key line (without the comment line) is accepted too, as minisign's "-P"
// takes it. Line ends may be "\n" or "\r\n".
Expected<PublicKey> parse_public_key(std::string_view file_text);
// The text of a signature file.
Expected<SignatureFile> parse_signature(std::string_view file_text);

// Files handed around as one base64 text (a setting, a manifest field, a ".sig" download): surrounding white space
// is trimmed, the rest decoded as padded standard base64 and read as the file above. The decoded file must be UTF-8.
Expected<PublicKey> parse_public_key_base64(std::string_view text);
Expected<SignatureFile> parse_signature_base64(std::string_view text);

enum class LegacyRule { Accept, Refuse };

// Checks that the key ids match, that the signature holds over `data` (or its digest) and that the global signature
// holds over the signature and the trusted comment. Errors are short lower-case texts.
Expected<void> verify(const PublicKey& key, const SignatureFile& sig, std::span<const std::uint8_t> data,
                      LegacyRule legacy = LegacyRule::Accept);

// The trusted comment cut at tab characters, as signers list their items ("timestamp:...", "file:...").
std::vector<std::string_view> trusted_comment_items(std::string_view trusted_comment);

}  // namespace pontra::crypto::minisign
