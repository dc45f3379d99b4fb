#pragma once

// Hand-made parameter sets and frames for the MP4 tests, and a reader of the boxes the recorder writes.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/mp4/av1.hpp"
#include "engine/mp4/boxes.hpp"

namespace pontra::mp4::test {

// Bits most significant first, with Exp-Golomb values; `nal` adds emulation-prevention bytes behind a header.
struct BitWriter {
  std::vector<std::uint8_t> bytes;
  int used = 8;
  void bit(unsigned b) {
    if (used == 8) {
      bytes.push_back(0);
      used = 0;
    }
    if (b) bytes.back() |= static_cast<std::uint8_t>(0x80 >> used);
    ++used;
  }
  void bits(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
  }
  void ue(std::uint32_t v) {
    const std::uint64_t x = std::uint64_t(v) + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    bits(x, len + 1);
  }
  // rbsp_trailing_bits
  void trailing() {
    bit(1);
    while (used != 8) bit(0);
  }
  Bytes nal(std::initializer_list<std::uint8_t> header) const {
    Bytes out(header);
    int zeros = 0;
    for (auto b : bytes) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }
};

// A Baseline SPS for w × h (multiples of 2; the height is cropped from whole macroblocks).
inline Bytes h264_sps(std::uint32_t w, std::uint32_t h) {
  BitWriter b;
  b.bits(66, 8);
  b.bits(0, 8);
  b.bits(30, 8);
  b.ue(0);
  b.ue(0);
  b.ue(2);
  b.ue(1);
  b.bit(0);
  const std::uint32_t mbs_w = (w + 15) / 16, mbs_h = (h + 15) / 16;
  b.ue(mbs_w - 1);
  b.ue(mbs_h - 1);
  b.bit(1);
  b.bit(1);
  const std::uint32_t crop_r = (mbs_w * 16 - w) / 2, crop_b = (mbs_h * 16 - h) / 2;
  b.bit(crop_r || crop_b);
  if (crop_r || crop_b) {
    b.ue(0);
    b.ue(crop_r);
    b.ue(0);
    b.ue(crop_b);
  }
  b.bit(0);
  b.trailing();
  return b.nal({0x67});
}
inline Bytes h264_pps(std::uint8_t tag = 0) { return {0x68, 0xCE, 0x38, 0x80, tag}; }
inline Bytes h264_idr(std::uint8_t tag) { return {0x65, 0x88, 0x84, tag, 0x21}; }
inline Bytes h264_p(std::uint8_t tag) { return {0x41, 0x9A, 0x02, tag}; }

// An Annex-B access unit of the units given.
inline Bytes annex_b(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// An H.265 SPS (Main profile, 4:2:0, 8 bits) with a conformance window cutting `crop_bottom` luma rows.
inline Bytes hevc_sps(std::uint32_t w, std::uint32_t h, std::uint32_t crop_bottom = 0) {
  BitWriter b;
  b.bits(0, 4);
  b.bits(0, 3);
  b.bit(1);
  for (std::uint8_t v : {0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5D}) b.bits(v, 8);
  b.ue(0);
  b.ue(1);
  b.ue(w);
  b.ue(h + crop_bottom);
  b.bit(crop_bottom != 0);
  if (crop_bottom) {
    b.ue(0);
    b.ue(0);
    b.ue(0);
    b.ue(crop_bottom / 2);
  }
  b.ue(0);
  b.ue(0);
  b.trailing();
  return b.nal({0x42, 0x01});
}

// A sequence header OBU (with size field) for w × h at level 8, tier 1.
inline Bytes av1_seq_obu(std::uint32_t w, std::uint32_t h) {
  BitWriter b;
  b.bits(0, 3);
  b.bit(0);
  b.bit(0);
  b.bit(0);
  b.bit(0);
  b.bits(0, 5);
  b.bits(0, 12);
  b.bits(8, 5);
  b.bit(1);
  b.bits(15, 4);
  b.bits(15, 4);
  b.bits(w - 1, 16);
  b.bits(h - 1, 16);
  b.trailing();
  Bytes out{0x0A};
  leb128_append(out, b.bytes.size());
  out.insert(out.end(), b.bytes.begin(), b.bytes.end());
  return out;
}
// A frame OBU whose first payload byte says key frame (0x10) or inter frame (0x30).
inline Bytes av1_frame_obu(bool key, std::uint8_t tag) {
  return {0x32, 0x03, key ? std::uint8_t(0x10) : std::uint8_t(0x30), tag, 0x55};
}
inline Bytes av1_temporal_delimiter() { return {0x12, 0x00}; }

inline std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

struct BoxAt {
  std::string type;
  std::size_t offset = 0;
  std::size_t size = 0;
};

// The boxes one after another in [from, to), stopping at a size that runs past the end.
inline std::vector<BoxAt> boxes_in(const Bytes& b, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  std::vector<BoxAt> out;
  to = std::min(to, b.size());
  while (from + 8 <= to) {
    const std::size_t size = be32(b, from);
    if (size < 8 || from + size > to) break;
    out.push_back({std::string(b.begin() + from + 4, b.begin() + from + 8), from, size});
    from += size;
  }
  return out;
}

// The first box of `type` found depth-first under [from, to), descending into container boxes.
inline std::optional<BoxAt> find_box(const Bytes& b, const std::string& type, std::size_t from = 0,
                                     std::size_t to = SIZE_MAX) {
  for (const auto& box : boxes_in(b, from, to)) {
    if (box.type == type) return box;
    static const std::vector<std::string> containers{"moov", "trak", "mdia", "minf", "stbl",
                                                     "mvex", "moof", "traf", "dinf"};
    if (std::find(containers.begin(), containers.end(), box.type) != containers.end()) {
      if (auto inner = find_box(b, type, box.offset + 8, box.offset + box.size)) return inner;
    }
  }
  return std::nullopt;
}

struct TrunEntry {
  std::uint32_t duration, size, flags;
};
// The trun of the moof at `moof`: data offset and entries.
inline std::pair<std::uint32_t, std::vector<TrunEntry>> trun_of(const Bytes& b, const BoxAt& moof) {
  auto trun = find_box(b, "trun", moof.offset + 8, moof.offset + moof.size);
  if (!trun) return {};
  const std::size_t p = trun->offset + 12;
  const std::uint32_t n = be32(b, p);
  std::vector<TrunEntry> out;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::size_t e = p + 8 + 12 * i;
    out.push_back({be32(b, e), be32(b, e + 4), be32(b, e + 8)});
  }
  return {be32(b, p + 4), out};
}

}  // namespace pontra::mp4::test
