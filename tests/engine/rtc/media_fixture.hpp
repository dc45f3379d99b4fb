#pragma once

// Synthetic media for the RTP tests: H.264 access units shaped like an encoder's (parameter sets and an IDR slice,
// then P slices of varying size) and Opus-like packets. The slice bytes are never 0, so no start code hides in
// them.

#include <cstdint>
#include <vector>

#include "engine/rtc/transport.hpp"

namespace pontra::rtc::test {

inline Bytes nal_bytes(std::uint8_t header, std::size_t size, std::uint32_t seed) {
  Bytes b;
  b.reserve(size);
  b.push_back(header);
  std::uint32_t x = seed * 2654435761u + 1;
  while (b.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b.push_back(static_cast<std::uint8_t>(1 + x % 255));
  }
  return b;
}

inline void append_nal(Bytes& au, const Bytes& nal) {
  au.insert(au.end(), {0, 0, 0, 1});
  au.insert(au.end(), nal.begin(), nal.end());
}

// Access unit `i` of a stream with an IDR every `gop` units; `idr_size` sets the key frame's slice size.
inline Bytes h264_access_unit(std::size_t i, std::size_t gop = 30, std::size_t idr_size = 40000) {
  Bytes au;
  if (i % gop == 0) {
    append_nal(au, nal_bytes(0x67, 14, 1));  // SPS
    append_nal(au, nal_bytes(0x68, 4, 2));   // PPS
    append_nal(au, nal_bytes(0x65, idr_size, static_cast<std::uint32_t>(i + 3)));
  } else {
    // Sizes from one-packet deltas to multi-fragment ones.
    append_nal(au, nal_bytes(0x41, 300 + (i * 997) % 6000, static_cast<std::uint32_t>(i + 3)));
  }
  return au;
}

inline Bytes opus_packet(std::size_t i) { return nal_bytes(0x78, 60 + (i * 31) % 100, static_cast<std::uint32_t>(i)); }

}  // namespace pontra::rtc::test
