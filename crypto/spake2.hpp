#pragma once

// SPAKE2 over the prime-order group of Ed25519, the variant both sides of the password exchange compute:
//   w = HKDF-SHA256(secret, no salt, "SPAKE2 pw", 48 bytes) read big-endian, mod L
//   A sends X = x·B + w·M, B sends Y = y·B + w·N; A: K = x·(Y − w·N), B: K = y·(X − w·M)
//   key = SHA-256(SHA-256(secret) ‖ SHA-256(idA) ‖ SHA-256(idB) ‖ X ‖ Y ‖ K)
// A message is a side marker byte ("A" or "B") followed by the compressed element.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/primitives.hpp"
#include "crypto/result.hpp"

namespace pontra::crypto {

using GroupElement = std::array<std::uint8_t, 32>;
using Spake2Message = std::array<std::uint8_t, 33>;

// The fixed elements M and N: SHA-256 of "krv-spake2-M-v1" and "krv-spake2-N-v1" mapped onto the curve with
// Elligator 2 and cleared of the cofactor (crypto_core_ed25519_from_uniform), so nobody knows their logarithms.
GroupElement spake2_element_for_label(std::string_view label);
const GroupElement& spake2_m();
const GroupElement& spake2_n();

enum class Spake2Side : std::uint8_t { A = 0x41, B = 0x42 };
enum class Spake2Error { WrongLength, BadSide, CorruptMessage };
std::string_view to_string(Spake2Error e);

// One side of an exchange between its start and the peer's message. Secrets are wiped when it goes.
class Spake2 {
 public:
  // Draws the side's secret scalar from the secure random source.
  static Expected<Spake2> start(Spake2Side side, std::span<const std::uint8_t> secret, std::string_view id_a,
                                std::string_view id_b);
  // The same with the 64 bytes the scalar is reduced from given by the caller (fixed vectors in tests).
  static Expected<Spake2> start_with_random(Spake2Side side, std::span<const std::uint8_t> secret,
                                            std::string_view id_a, std::string_view id_b,
                                            std::span<const std::uint8_t, 64> random);

  Spake2(const Spake2&) = default;
  Spake2& operator=(const Spake2&) = default;
  Spake2(Spake2&&) = default;
  Spake2& operator=(Spake2&&) = default;
  ~Spake2();

  const Spake2Message& message() const { return message_; }
  // The 32-byte session key from the peer's message.
  Expected<Digest, Spake2Error> finish(std::span<const std::uint8_t> peer_message) const;

 private:
  Spake2() = default;
  Spake2Side side_ = Spake2Side::A;
  std::array<std::uint8_t, 32> scalar_{};
  std::array<std::uint8_t, 32> w_{};
  Spake2Message message_{};
  Digest secret_digest_{};
  Digest id_a_digest_{};
  Digest id_b_digest_{};
};

}  // namespace pontra::crypto
