#pragma once

// The unattended-access password as the host keeps it: an Argon2id PHC string, never the password itself.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/argon2.hpp"
#include "crypto/result.hpp"

namespace pontra::crypto {

// Argon2id v19, 19456 KiB, 2 passes, 1 lane, 32-byte output, 16-byte salt.
inline constexpr Argon2Params kPasswordHashParams{Argon2Variant::argon2id, 19, 19456, 2, 1, 32};
inline constexpr std::size_t kPasswordSaltBytes = 16;

// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" over the password's bytes as given, with a fresh salt.
// Fails when the random source or the hash fails; callers must not store anything then.
Expected<std::string> hash_password(std::string_view password);
// The same with a given salt; the seam that makes the output checkable against another Argon2 program.
Expected<std::string> hash_password_with_salt(std::string_view password, std::span<const std::uint8_t> salt);

// True for a PHC string whose algorithm identifier begins with "argon2" (its parameters are not checked).
bool is_argon2_phc(std::string_view text);

// SHA-256 of the PHC string's bytes as 64 lower-case hexadecimal digits: names a password without revealing it.
std::string password_hash_id(std::string_view phc);

}  // namespace pontra::crypto
