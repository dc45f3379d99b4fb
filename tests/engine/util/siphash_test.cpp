#include "engine/util/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace pontra::util {
namespace {

// SipHash-2-4 with key 00..0f over the messages 00, 00 01, ... of the reference implementation's 64-bit table.
TEST(SipHash, MatchesTheReferenceVectorsInOnePieceOrMany) {
  struct Case {
    std::size_t length;
    std::uint64_t hash;
  };
  std::vector<std::uint8_t> message(64);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
  for (const auto& c : {Case{0, 0x726fdb47dd0e0e31ULL}, Case{1, 0x74f839c593dc67fdULL},
                        Case{63, 0x958a324ceb064572ULL}}) {
    const std::span<const std::uint8_t> bytes(message.data(), c.length);
    SipHasher whole(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 2, 4);
    whole.write(bytes);
    EXPECT_EQ(whole.finish(), c.hash) << c.length;

    SipHasher pieces(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 2, 4);
    for (std::size_t at = 0, step = 1; at < bytes.size(); at += step, step = step % 9 + 2) {
      pieces.write(bytes.subspan(at, std::min(step, bytes.size() - at)));
    }
    EXPECT_EQ(pieces.finish(), c.hash) << c.length;
  }
}

}  // namespace
}  // namespace pontra::util
