#pragma once

// Splits a fuzz input into packets the way a datagram socket would hand them over: each packet is a two-byte
// big-endian length and that many bytes (fewer at the end of the input).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pontra::fuzz {

inline std::vector<std::span<const std::uint8_t>> packets_of(std::span<const std::uint8_t> input) {
  std::vector<std::span<const std::uint8_t>> out;
  while (input.size() >= 2) {
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(input[0] << 8 | input[1]), input.size() - 2);
    out.push_back(input.subspan(2, n));
    input = input.subspan(2 + n);
  }
  return out;
}

}  // namespace pontra::fuzz
