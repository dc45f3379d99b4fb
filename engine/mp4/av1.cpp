#include "engine/mp4/av1.hpp"

#include "engine/capture/h264_parse.hpp"

namespace pontra::mp4 {

using capture::bit_read_bits;
using capture::BitReader;

std::vector<Obu> av1_obu_split(std::span<const std::uint8_t> bytes) {
  std::vector<Obu> out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::uint8_t h = bytes[pos];
    if (h & 0x80) break;
    const std::size_t header_len = (h & 0x04) ? 2 : 1;
    if (bytes.size() - pos < header_len) break;
    std::size_t at = pos + header_len;
    std::size_t payload_len = 0;
    if (h & 0x02) {
      std::uint64_t size = 0;
      bool done = false;
      for (int i = 0; i < 8; ++i) {
        if (at >= bytes.size()) break;
        const std::uint8_t b = bytes[at++];
        size |= std::uint64_t(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
          done = true;
          break;
        }
      }
      if (!done || size > bytes.size() - at) break;
      payload_len = static_cast<std::size_t>(size);
    } else {
      payload_len = bytes.size() - at;
    }
    out.push_back(Obu{bytes.subspan(pos, header_len), bytes.subspan(at, payload_len),
                      static_cast<std::uint8_t>((h >> 3) & 0x0F)});
    pos = at + payload_len;
  }
  return out;
}

namespace {

// uvlc(): leading zero bits, a one bit, then that many value bits.
std::optional<std::uint32_t> av1_read_uvlc(BitReader& r) {
  unsigned zeros = 0;
  for (;;) {
    auto bit = bit_read_bits(r, 1);
    if (!bit) return std::nullopt;
    if (*bit) break;
    ++zeros;
  }
  if (zeros >= 32) return 0xFFFFFFFFu;
  auto v = bit_read_bits(r, zeros);
  if (!v) return std::nullopt;
  return *v + ((1u << zeros) - 1);
}

}  // namespace

std::optional<Av1SeqHeader> av1_seq_header_parse(std::span<const std::uint8_t> payload) {
  BitReader r{std::vector<std::uint8_t>(payload.begin(), payload.end()), 0};
  auto bits = [&r](unsigned n) { return bit_read_bits(r, n); };
  Av1SeqHeader h;
  auto profile = bits(3);
  auto still = bits(1);
  auto reduced = bits(1);
  if (!profile || !still || !reduced) return std::nullopt;
  h.seq_profile = *profile;
  if (*reduced) {
    auto level = bits(5);
    if (!level) return std::nullopt;
    h.seq_level_idx = *level;
  } else {
    auto timing = bits(1);
    if (!timing) return std::nullopt;
    bool decoder_model = false;
    std::uint32_t buffer_delay_bits = 0;
    if (*timing) {
      if (!bits(32) || !bits(32)) return std::nullopt;
      auto equal = bits(1);
      if (!equal) return std::nullopt;
      if (*equal && !av1_read_uvlc(r)) return std::nullopt;
      auto dm = bits(1);
      if (!dm) return std::nullopt;
      decoder_model = *dm;
      if (decoder_model) {
        auto delay_len = bits(5);
        if (!delay_len || !bits(32) || !bits(5) || !bits(5)) return std::nullopt;
        buffer_delay_bits = *delay_len + 1;
      }
    }
    auto display_delay = bits(1);
    auto ops = bits(5);
    if (!display_delay || !ops) return std::nullopt;
    for (std::uint32_t i = 0; i <= *ops; ++i) {
      auto idc = bits(12);
      auto level = bits(5);
      if (!idc || !level) return std::nullopt;
      std::uint32_t tier = 0;
      if (*level > 7) {
        auto t = bits(1);
        if (!t) return std::nullopt;
        tier = *t;
      }
      if (i == 0) {
        h.seq_level_idx = *level;
        h.seq_tier = tier;
      }
      if (decoder_model) {
        auto present = bits(1);
        if (!present) return std::nullopt;
        if (*present && (!bits(buffer_delay_bits) || !bits(buffer_delay_bits) || !bits(1))) return std::nullopt;
      }
      if (*display_delay) {
        auto present = bits(1);
        if (!present) return std::nullopt;
        if (*present && !bits(4)) return std::nullopt;
      }
    }
  }
  auto wbits = bits(4);
  auto hbits = bits(4);
  if (!wbits || !hbits) return std::nullopt;
  auto w = bits(*wbits + 1);
  auto hh = bits(*hbits + 1);
  if (!w || !hh) return std::nullopt;
  h.max_frame_width = *w + 1;
  h.max_frame_height = *hh + 1;
  return h;
}

void leb128_append(std::vector<std::uint8_t>& out, std::uint64_t value) {
  do {
    std::uint8_t b = value & 0x7F;
    value >>= 7;
    if (value) b |= 0x80;
    out.push_back(b);
  } while (value);
}

}  // namespace pontra::mp4
