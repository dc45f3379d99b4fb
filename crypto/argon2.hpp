#pragma once

// Argon2 (RFC 9106) through libargon2, with every parameter rule checked here first so that callers see our
// own lower-case texts and never the library's messages.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "crypto/encoding.hpp"
#include "crypto/result.hpp"

namespace pontra::crypto {

enum class Argon2Variant { argon2d, argon2i, argon2id };

// "argon2d", "argon2i" or "argon2id", exact case.
std::optional<Argon2Variant> argon2_variant_from_name(std::string_view name);
std::string_view argon2_variant_name(Argon2Variant v);

struct Argon2Params {
  Argon2Variant variant = Argon2Variant::argon2id;
  std::uint32_t version = 19;  // 16 (0x10) or 19 (0x13)
  std::uint32_t m_cost = 0;    // KiB
  std::uint32_t t_cost = 0;    // passes
  std::uint32_t lanes = 0;
  std::uint32_t out_len = 32;
};

// Argon2 with no secret key and no associated data, in this order of checks: "invalid version",
// "memory cost is too small" (below 8 or below 8 per lane), "not enough threads" (no lane),
// "time cost is too small", "output is too short", "salt is too short" (below 8 bytes); then the run itself.
Expected<Bytes> argon2_hash(const Argon2Params& params, std::span<const std::uint8_t> password,
                            std::span<const std::uint8_t> salt);

}  // namespace pontra::crypto
