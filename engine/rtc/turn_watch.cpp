#include "engine/rtc/turn_watch.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace pontra::rtc {
namespace {

constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::uint16_t kAllocateSuccess = 0x0103;
constexpr std::uint16_t kXorRelayedAddress = 0x0016;
constexpr std::size_t kMaxKept = 2048;  // an Allocate response is far smaller; larger messages are skipped

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

void TurnAllocationWatch::feed(std::span<const std::uint8_t> data) {
  while (!data.empty() && !done()) {
    if (skip_ > 0) {
      const std::size_t n = std::min(skip_, data.size());
      skip_ -= n;
      data = data.subspan(n);
      continue;
    }
    if (want_ > 0) {
      const std::size_t n = std::min(want_ - head_.size(), data.size());
      head_.insert(head_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
      if (head_.size() == want_) {
        parse_message(head_);
        head_.clear();
        want_ = 0;
      }
      continue;
    }
    // Collect the 4 bytes that tell the frame's kind and length.
    const std::size_t n = std::min<std::size_t>(4 - head_.size(), data.size());
    head_.insert(head_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
    if (head_.size() < 4) continue;
    const std::uint8_t first = head_[0];
    const std::size_t length = be16(head_.data() + 2);
    if ((first & 0xC0) == 0) {
      // STUN: a 20-byte header and `length` bytes of attributes, always a multiple of 4.
      const std::size_t total = 20 + length;
      if (be16(head_.data()) == kAllocateSuccess && total <= kMaxKept) {
        want_ = total;  // head_ keeps its 4 bytes
      } else {
        skip_ = total - 4;
        head_.clear();
      }
    } else if (first >= 0x40 && first <= 0x7F) {
      // ChannelData: a 4-byte header, then data padded to a multiple of 4 over stream transports.
      skip_ = (length + 3) & ~std::size_t{3};
      head_.clear();
    } else {
      lost_ = true;
    }
  }
}

void TurnAllocationWatch::parse_message(std::span<const std::uint8_t> msg) {
  if (msg.size() < 20) return;
  const std::uint32_t cookie =
      (std::uint32_t{msg[4]} << 24) | (std::uint32_t{msg[5]} << 16) | (std::uint32_t{msg[6]} << 8) | msg[7];
  if (cookie != kMagicCookie) return;
  std::size_t at = 20;
  while (at + 4 <= msg.size()) {
    const std::uint16_t type = be16(msg.data() + at);
    const std::size_t len = be16(msg.data() + at + 2);
    if (at + 4 + len > msg.size()) return;
    const std::uint8_t* v = msg.data() + at + 4;
    if (type == kXorRelayedAddress && len >= 8) {
      // RFC 8489 section 14.2: the port is XORed with the cookie's top half, IPv4 with the cookie, IPv6 with the
      // cookie followed by the transaction ID.
      const std::uint8_t family = v[1];
      const std::uint16_t port = static_cast<std::uint16_t>(be16(v + 2) ^ (kMagicCookie >> 16));
      std::array<std::uint8_t, 16> key{};
      std::copy(msg.begin() + 4, msg.begin() + 20, key.begin());
      char text[INET6_ADDRSTRLEN] = {};
      if (family == 1 && len == 8) {
        std::array<std::uint8_t, 4> ip{};
        for (std::size_t i = 0; i < 4; ++i) ip[i] = v[4 + i] ^ key[i];
        inet_ntop(AF_INET, ip.data(), text, sizeof text);
      } else if (family == 2 && len == 20) {
        std::array<std::uint8_t, 16> ip{};
        for (std::size_t i = 0; i < 16; ++i) ip[i] = v[4 + i] ^ key[i];
        inet_ntop(AF_INET6, ip.data(), text, sizeof text);
      } else {
        return;
      }
      relayed_ = TransportAddress{text, port};
      return;
    }
    at += 4 + ((len + 3) & ~std::size_t{3});
  }
}

}  // namespace pontra::rtc
