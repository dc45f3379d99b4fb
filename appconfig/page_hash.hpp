#pragma once

// The keyed hash behind the page table's perfect-hash lookup, shared by the program and the build tool that lays
// the table out, so both place every path in the same slot.

#include <cstdint>
#include <string_view>

#include "engine/util/siphash.hpp"

namespace pontra::appconfig {

using util::Hash128;

// SipHash-c-d with a 128-bit result under the keys (k0, k1); the lookup uses c = 1, d = 3.
Hash128 siphash_128(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds) noexcept;
Hash128 siphash13_128(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) noexcept;

// The three values of hash-and-displace taken from one path's hash.
struct PathHash {
  std::uint32_t g = 0;   // picks the displacement pair
  std::uint32_t f1 = 0;  // multiplied by the pair's first value
  std::uint32_t f2 = 0;  // added to the pair's second value
};

inline PathHash path_hash(std::string_view path, std::uint64_t key) noexcept {
  Hash128 h = siphash13_128(path, 0, key);
  return {static_cast<std::uint32_t>(h.low >> 32), static_cast<std::uint32_t>(h.low),
          static_cast<std::uint32_t>(h.high)};
}

// The entry index that a displacement pair gives; wrapping unsigned 32-bit arithmetic on purpose.
inline std::uint32_t displaced_index(const PathHash& h, std::uint32_t d1, std::uint32_t d2,
                                     std::uint32_t entries) noexcept {
  return (d2 + h.f1 * d1 + h.f2) % entries;
}

}  // namespace pontra::appconfig
