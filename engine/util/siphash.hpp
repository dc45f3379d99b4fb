#pragma once

// SipHash-c-d over a stream of bytes, with the 64-bit or the 128-bit result. Header-only so the build-time page
// embedder shares it without linking the engine.

#include <cstdint>
#include <span>
#include <string_view>

namespace pontra::util {

struct Hash128 {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};

class SipHasher {
 public:
  // `wide` selects the 128-bit variant, which differs from the first compression on.
  SipHasher(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds, bool wide = false) noexcept
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL),
        c_rounds_(c_rounds),
        d_rounds_(d_rounds) {
    if (wide) v1_ ^= 0xee;
  }

  void write(std::span<const std::uint8_t> bytes) noexcept {
    std::size_t i = 0;
    for (; ntail_ != 0 && i < bytes.size(); ++i) push(bytes[i]);
    for (; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t m = 0;
      for (int k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(bytes[i + k]) << (8 * k);
      compress(m);
      length_ += 8;
    }
    for (; i < bytes.size(); ++i) push(bytes[i]);
  }
  void write(std::string_view text) noexcept {
    write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Eight bytes, least significant first.
  void write_u64(std::uint64_t v) noexcept {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    write(b);
  }

  // The 64-bit result; only for a hasher made without `wide`.
  std::uint64_t finish() noexcept {
    compress(last_word());
    v2_ ^= 0xff;
    rounds(d_rounds_);
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }
  // The 128-bit result; only for a hasher made with `wide`.
  Hash128 finish128() noexcept {
    compress(last_word());
    v2_ ^= 0xee;
    rounds(d_rounds_);
    Hash128 out;
    out.low = v0_ ^ v1_ ^ v2_ ^ v3_;
    v1_ ^= 0xdd;
    rounds(d_rounds_);
    out.high = v0_ ^ v1_ ^ v2_ ^ v3_;
    return out;
  }

 private:
  static constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }
  void round() noexcept {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  void rounds(int n) noexcept {
    for (int i = 0; i < n; ++i) round();
  }
  void compress(std::uint64_t m) noexcept {
    v3_ ^= m;
    rounds(c_rounds_);
    v0_ ^= m;
  }
  void push(std::uint8_t b) noexcept {
    tail_ |= static_cast<std::uint64_t>(b) << (8 * ntail_);
    ++length_;
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  std::uint64_t last_word() const noexcept { return (length_ << 56) | tail_; }

  std::uint64_t v0_, v1_, v2_, v3_;
  int c_rounds_, d_rounds_;
  std::uint64_t tail_ = 0;
  int ntail_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace pontra::util
