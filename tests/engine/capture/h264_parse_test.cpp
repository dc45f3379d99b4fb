#include "engine/capture/h264_parse.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace pontra::capture {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes H.264 syntax elements most significant bit first and wraps them into Annex-B NAL units.
class BitWriter {
 public:
  BitWriter& u(unsigned n, std::uint64_t v) {
    for (unsigned i = n; i-- > 0;) bit((v >> i) & 1);
    return *this;
  }
  BitWriter& ue(std::uint64_t v) {
    const std::uint64_t code = v + 1;
    unsigned len = 0;
    while ((code >> len) > 1) ++len;
    return u(len, 0).u(len + 1, code);
  }
  BitWriter& se(std::int64_t v) { return ue(v > 0 ? std::uint64_t(2 * v - 1) : std::uint64_t(-2 * v)); }
  BitWriter& zeros(unsigned n) { return u(n, 0); }

  // rbsp_trailing_bits (unless `trailing` is false: the bits just stop, zero-padded), then the header byte
  // and emulation prevention.
  Bytes nal(std::uint8_t header, bool trailing = true) const {
    BitWriter w = *this;
    if (trailing) w.bit(1);
    while (w.count_ % 8 != 0) w.bit(0);
    Bytes out{header};
    unsigned zero_run = 0;
    for (std::uint8_t b : w.bytes_) {
      if (zero_run >= 2 && b <= 3) {
        out.push_back(3);
        zero_run = 0;
      }
      zero_run = b == 0 ? zero_run + 1 : 0;
      out.push_back(b);
    }
    return out;
  }
  // The bits alone, zero-padded to whole bytes and without trailing bits.
  BitReader reader() const {
    BitReader r;
    r.data = bytes_;
    return r;
  }

 private:
  void bit(unsigned b) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (count_ % 8));
    ++count_;
  }
  Bytes bytes_;
  std::size_t count_ = 0;
};

Bytes annex_b(const std::vector<Bytes>& nals) {
  Bytes out;
  for (const Bytes& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

std::vector<Bytes> split(const Bytes& stream) {
  std::vector<Bytes> out;
  for (auto nal : h264_split_nals(stream)) out.emplace_back(nal.begin(), nal.end());
  return out;
}

TEST(H264Split, NalUnitsTable) {
  struct Case {
    std::string what;
    Bytes in;
    std::vector<Bytes> out;
  };
  const Case cases[] = {
      {"three and four byte start codes",
       {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x65, 0xCC},
       {{0x67, 0xAA}, {0x68, 0xBB}, {0x65, 0xCC}}},
      {"two bytes", {0, 0}, {}},
      {"no start code", {1, 2, 3, 4, 0, 0}, {}},
      {"start code then zeros", {0, 0, 1, 0, 0, 0, 0}, {}},
      {"leading bytes ignored, trailing zeros dropped", {0xAA, 0xBB, 0, 0, 1, 0x09, 0x10, 0, 0}, {{0x09, 0x10}}},
      {"empty unit between start codes", {0, 0, 1, 0, 0, 1, 0x41}, {{0x41}}},
      {"start code at the very end", {0, 0, 1, 0x41, 0, 0, 1}, {{0x41}}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.in), c.out) << c.what;
}

// The scan skips bytes; on streams dense with 0 and 1 it finds exactly the units a byte-by-byte search finds.
TEST(H264Split, MatchesAPlainSearchOnRandomStreams) {
  const auto plain = [](const Bytes& s) {
    std::vector<Bytes> out;
    std::size_t start = SIZE_MAX;
    const auto close = [&](std::size_t end) {
      if (start == SIZE_MAX) return;
      while (end > start && s[end - 1] == 0) --end;
      if (end > start)
        out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(start), s.begin() + static_cast<std::ptrdiff_t>(end));
    };
    for (std::size_t i = 0; i + 2 < s.size(); ++i) {
      if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
        close(i);
        start = i + 3;
        i += 2;
      }
    }
    close(s.size());
    return out;
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    Bytes s(rng() % 64);
    // Mostly 0 and 1, so start codes, runs of zeros and near misses are everywhere.
    for (auto& b : s) b = rng() % 4 == 0 ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(rng() % 2);
    ASSERT_EQ(split(s), plain(s)) << ::testing::PrintToString(s);
  }
}

TEST(H264Bits, UnescapeTable) {
  struct Case {
    Bytes in, out;
  };
  const Case cases[] = {
      {{0, 0, 3, 1}, {0, 0, 1}}, {{0, 0, 3, 3}, {0, 0, 3}},
      {{0, 3, 1}, {0, 3, 1}},    {{0, 0, 0, 3, 0, 0, 3, 0}, {0, 0, 0, 0, 0, 0}},
      {{0, 0, 3}, {0, 0}},       {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(rbsp_unescape(c.in).data, c.out);
}

// A reader holding exactly these bits: they are right-aligned in whole bytes and the reader starts after the pad.
BitReader from_bits(const std::string& bits) {
  const std::size_t pad = (8 - bits.size() % 8) % 8;
  const std::string all = std::string(pad, '0') + bits;
  BitReader r;
  for (std::size_t i = 0; i < all.size(); i += 8)
    r.data.push_back(static_cast<std::uint8_t>(std::stoul(all.substr(i, 8), nullptr, 2)));
  r.pos = pad;
  return r;
}

TEST(H264Bits, ExpGolombTable) {
  struct Case {
    std::string bits;
    std::optional<std::uint32_t> ue;
    std::optional<std::int32_t> se;
  };
  const Case cases[] = {
      {"1", 0, 0},
      {"010", 1, 1},
      {"011", 2, -1},
      {"00100", 3, 2},
      {"00101", 4, -2},
      {std::string(31, '0') + "1" + std::string(31, '1'), 4294967294u, -2147483647},
      {std::string(31, '0') + "1" + std::string(30, '0') + "1", 2147483648u, -1073741824},
      {std::string(32, '0') + "1" + std::string(32, '0'), std::nullopt, std::nullopt},
      {"00011", std::nullopt, std::nullopt},  // the suffix runs past the end
      {"000", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    BitReader a = from_bits(c.bits), b = from_bits(c.bits);
    EXPECT_EQ(bit_read_ue(a), c.ue) << c.bits;
    EXPECT_EQ(bit_read_se(b), c.se) << c.bits;
    if (c.ue) {
      EXPECT_EQ(a.pos, a.data.size() * 8) << c.bits;
    }
  }
}

TEST(H264Bits, FixedWidthReads) {
  BitReader r = from_bits("1011" + std::string(32, '1'));
  EXPECT_EQ(bit_read_bits(r, 0), 0u);
  EXPECT_EQ(r.pos, 4u);
  EXPECT_EQ(bit_read_bits(r, 3), 5u);
  EXPECT_EQ(bit_read_bits(r, 33), std::nullopt);
  EXPECT_EQ(bit_read_bits(r, 32), 0xFFFFFFFFu);
  EXPECT_EQ(bit_read_bits(r, 2), std::nullopt);  // one bit left
  EXPECT_EQ(bit_read_bits(r, 1), 1u);
  EXPECT_EQ(bit_read_bits(r, 1), std::nullopt);
}

struct SpsSpec {
  std::uint32_t profile = 66;
  std::uint32_t chroma_format_idc = 1;
  bool separate_colour_plane = false;
  bool scaling_lists = false;
  std::uint32_t log2_frame_num_minus4 = 0;
  std::uint32_t poc_type = 0;
  std::uint32_t log2_poc_lsb_minus4 = 2;
  bool delta_always_zero = false;
  std::vector<std::int32_t> ref_frame_offsets;
  std::uint32_t width_mbs = 120;
  std::uint32_t height_units = 68;
  bool frame_mbs_only = true;
  std::uint32_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
};

bool high_profile(std::uint32_t p) { return p == 100 || p == 110 || p == 122 || p == 244 || p == 44; }

Bytes make_sps(const SpsSpec& s) {
  BitWriter w;
  w.u(8, s.profile).u(8, 0).u(8, 40).ue(0);
  if (high_profile(s.profile)) {
    w.ue(s.chroma_format_idc);
    if (s.chroma_format_idc == 3) w.u(1, s.separate_colour_plane);
    w.ue(0).ue(0).u(1, 0).u(1, s.scaling_lists);
    if (s.scaling_lists) {
      const int lists = s.chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        const int size = i < 6 ? 16 : 64;
        if (i % 3 == 2) {
          w.u(1, 0);  // absent
        } else if (i % 3 == 1) {
          w.u(1, 1).se(3).se(-11);  // 8 → 11 → 0: the rest of the list repeats 11 and reads nothing
        } else {
          w.u(1, 1);
          for (int j = 0; j < size; ++j) w.se(j % 2 ? -1 : 2);
        }
      }
    }
  }
  w.ue(s.log2_frame_num_minus4).ue(s.poc_type);
  if (s.poc_type == 0) w.ue(s.log2_poc_lsb_minus4);
  if (s.poc_type == 1) {
    w.u(1, s.delta_always_zero).se(-2).se(5).ue(s.ref_frame_offsets.size());
    for (auto o : s.ref_frame_offsets) w.se(o);
  }
  w.ue(1).u(1, 0).ue(s.width_mbs - 1).ue(s.height_units - 1).u(1, s.frame_mbs_only);
  if (!s.frame_mbs_only) w.u(1, 0);
  const bool cropping = s.crop[0] || s.crop[1] || s.crop[2] || s.crop[3];
  w.u(1, 1).u(1, cropping);
  if (cropping)
    for (auto c : s.crop) w.ue(c);
  w.u(1, 0);  // no VUI
  return w.nal(0x67);
}

struct PpsSpec {
  bool cabac = false;
  bool bottom_field_poc = false;
  std::uint32_t slice_groups_minus1 = 0;
  bool weighted_pred = false;
  std::uint32_t weighted_bipred = 0;
  std::int32_t qp_minus26 = 0;
  bool redundant = false;
};

Bytes make_pps(const PpsSpec& p) {
  BitWriter w;
  w.ue(0).ue(0).u(1, p.cabac).u(1, p.bottom_field_poc).ue(p.slice_groups_minus1);
  if (p.slice_groups_minus1 != 0) w.ue(0);  // slice_group_map_type; the reader stops before it
  w.ue(0).ue(0).u(1, p.weighted_pred).u(2, p.weighted_bipred).se(p.qp_minus26).se(-3).se(2);
  w.u(1, 1).u(1, 0).u(1, p.redundant);
  return w.nal(0x68);
}

struct SliceSpec {
  std::uint32_t type = 2;  // 0 P, 1 B, 2 I, 3 SP, 4 SI; 5 .. 9 the same
  bool idr = true;
  std::uint8_t ref_idc = 3;
  std::int32_t qp_delta = 0;
  bool field = false;
  bool list_modification = false;
  bool adaptive_marking = false;
  bool override_refs = false;
  int modifications = 2;  // entries of each reference list modification
  bool truncate = false;  // ends right before slice_qp_delta
};

// The slice header as the given SPS and PPS describe it, then a few bytes standing in for slice data.
Bytes make_slice(const SpsSpec& sps, const PpsSpec& pps, const SliceSpec& s) {
  const std::uint32_t t = s.type % 5;
  const bool p = t == 0 || t == 3, b = t == 1, intra = t == 2 || t == 4;
  BitWriter w;
  w.ue(0).ue(s.type).ue(0);
  if (sps.separate_colour_plane) w.u(2, 1);
  w.u(sps.log2_frame_num_minus4 + 4, s.idr ? 0 : 1);
  if (!sps.frame_mbs_only) {
    w.u(1, s.field);
    if (s.field) w.u(1, 1);
  }
  if (s.idr) w.ue(7);
  if (sps.poc_type == 0) {
    w.u(sps.log2_poc_lsb_minus4 + 4, 6);
    if (pps.bottom_field_poc && !s.field) w.se(-1);
  } else if (sps.poc_type == 1 && !sps.delta_always_zero) {
    w.se(4);
    if (pps.bottom_field_poc && !s.field) w.se(-5);
  }
  if (pps.redundant) w.ue(2);
  if (b) w.u(1, 1);
  if (p || b) {
    w.u(1, s.override_refs);
    if (s.override_refs) {
      w.ue(2);
      if (b) w.ue(1);
    }
  }
  if (!intra) {
    for (int list = 0; list < (b ? 2 : 1); ++list) {
      w.u(1, s.list_modification);
      if (s.list_modification) {
        for (int k = 0; k < s.modifications; ++k) w.ue(k % 3).ue(5 + k % 7);
        w.ue(3);
      }
    }
  }
  if (s.ref_idc != 0) {
    if (s.idr) {
      w.u(2, 1);
    } else {
      w.u(1, s.adaptive_marking);
      if (s.adaptive_marking) w.ue(1).ue(4).ue(3).ue(2).ue(9).ue(5).ue(6).ue(1).ue(0);
    }
  }
  if (pps.cabac && !intra) w.ue(2);
  if (!s.truncate) w.se(s.qp_delta).u(24, 0xA5F00F);
  const std::uint8_t header = static_cast<std::uint8_t>((s.ref_idc << 5) | (s.idr ? 5 : 1));
  return w.nal(header, !s.truncate);
}

TEST(H264Sps, Table) {
  struct Case {
    std::string what;
    SpsSpec spec;
    std::optional<SpsInfo> out;
  };
  SpsSpec hd;
  hd.crop[3] = 4;
  SpsSpec high;
  high.profile = 100;
  high.scaling_lists = true;
  high.width_mbs = 80;
  high.height_units = 45;
  high.log2_frame_num_minus4 = 5;
  high.log2_poc_lsb_minus4 = 7;
  SpsSpec planes = high;
  planes.profile = 244;
  planes.chroma_format_idc = 3;
  planes.separate_colour_plane = true;
  SpsSpec poc1;
  poc1.poc_type = 1;
  poc1.ref_frame_offsets = {3, -7, 0, 12};
  poc1.delta_always_zero = true;
  poc1.width_mbs = 20;
  poc1.height_units = 15;
  poc1.crop[0] = 1;
  poc1.crop[1] = 2;
  SpsSpec fields;
  fields.poc_type = 2;
  fields.frame_mbs_only = false;
  fields.height_units = 34;
  fields.crop[2] = 1;
  fields.crop[3] = 1;
  SpsSpec over_cropped;
  over_cropped.width_mbs = 1;
  over_cropped.crop[0] = 5;
  over_cropped.crop[1] = 3;

  const Case cases[] = {
      {"1080 lines cropped from 1088", hd, SpsInfo{66, 1920, 1080, 4, 0, 6, false, true, false}},
      {"high profile with scaling lists", high, SpsInfo{100, 1280, 720, 9, 0, 11, false, true, false}},
      {"4:4:4 with separate planes", planes, SpsInfo{244, 1280, 720, 9, 0, 11, false, true, true}},
      {"picture order type 1", poc1, SpsInfo{66, 314, 240, 4, 1, 0, true, true, false}},
      {"field coding crops in units of four", fields, SpsInfo{66, 1920, 1080, 4, 2, 0, false, false, false}},
      {"crop wider than the picture", over_cropped, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(h264_parse_sps(make_sps(c.spec)), c.out) << c.what;

  const Bytes whole = make_sps(hd);
  for (std::size_t cut = 0; cut + 2 < whole.size(); ++cut) {
    EXPECT_EQ(h264_parse_sps(Bytes(whole.begin(), whole.begin() + cut)), std::nullopt) << "cut at " << cut;
  }
}

TEST(H264Qp, SpsPpsAndIdrThenPFromTheKeptState) {
  const SpsSpec sps;
  const PpsSpec pps;
  H264QpState state;
  SliceSpec idr;
  idr.qp_delta = -4;
  EXPECT_EQ(h264_frame_qp(state, annex_b({make_sps(sps), make_pps(pps), make_slice(sps, pps, idr)})), 22);
  ASSERT_TRUE(state.sps && state.pps);
  EXPECT_EQ(state.pps->pic_init_qp, 26);

  SliceSpec p;
  p.type = 5;
  p.idr = false;
  p.qp_delta = 3;
  EXPECT_EQ(h264_frame_qp(state, annex_b({make_slice(sps, pps, p)})), 29);

  H264QpState fresh;
  EXPECT_EQ(h264_frame_qp(fresh, annex_b({make_slice(sps, pps, p)})), std::nullopt);
}

TEST(H264Qp, SliceHeaderVariants) {
  struct Case {
    std::string what;
    SpsSpec sps;
    PpsSpec pps;
    SliceSpec slice;
    std::optional<std::int32_t> qp;
  };
  auto slice = [](std::uint32_t type, std::int32_t delta, auto&&... edits) {
    SliceSpec s;
    s.type = type;
    s.idr = type % 5 == 2;
    s.qp_delta = delta;
    (edits(s), ...);
    return s;
  };
  auto non_ref = [](SliceSpec& s) { s.ref_idc = 0; };
  auto modified = [](SliceSpec& s) { s.list_modification = true; };
  auto marking = [](SliceSpec& s) { s.adaptive_marking = true; };
  auto overrides = [](SliceSpec& s) { s.override_refs = true; };
  auto field = [](SliceSpec& s) { s.field = true; };
  auto truncated = [](SliceSpec& s) { s.truncate = true; };
  PpsSpec cabac;
  cabac.cabac = true;
  cabac.qp_minus26 = 4;
  PpsSpec weighted;
  weighted.weighted_pred = true;
  PpsSpec bipred_explicit;
  bipred_explicit.weighted_bipred = 1;
  PpsSpec bipred_implicit;
  bipred_implicit.weighted_bipred = 2;
  bipred_implicit.qp_minus26 = -6;
  PpsSpec bottom_redundant;
  bottom_redundant.bottom_field_poc = true;
  bottom_redundant.redundant = true;
  SpsSpec interlaced;
  interlaced.frame_mbs_only = false;
  interlaced.log2_frame_num_minus4 = 3;
  SpsSpec poc1;
  poc1.poc_type = 1;
  SpsSpec planes;
  planes.profile = 244;
  planes.chroma_format_idc = 3;
  planes.separate_colour_plane = true;

  const Case cases[] = {
      {"I", {}, {}, slice(7, 5), 31},
      {"P with overrides and list modification", {}, {}, slice(0, -2, overrides, modified), 24},
      {"P with adaptive reference marking", {}, {}, slice(5, 1, marking), 27},
      {"non-reference B with both lists", {}, {}, slice(1, 0, non_ref, overrides, modified), 26},
      {"SP", {}, {}, slice(3, 2, modified), 28},
      {"SI", {}, {}, slice(4, -1), 25},
      {"CABAC P reads cabac_init_idc", {}, cabac, slice(0, 2), 32},
      {"CABAC I does not", {}, cabac, slice(2, 2), 32},
      {"weighted P is skipped", {}, weighted, slice(0, 1), std::nullopt},
      {"weighted SP is skipped", {}, weighted, slice(3, 1), std::nullopt},
      {"weighted_pred leaves B alone", {}, weighted, slice(1, 1), 27},
      {"explicit bi-prediction skips B", {}, bipred_explicit, slice(1, 1), std::nullopt},
      {"explicit bi-prediction leaves P alone", {}, bipred_explicit, slice(0, 1), 27},
      {"implicit bi-prediction", {}, bipred_implicit, slice(1, 3, overrides), 23},
      {"bottom-field delta and redundant count", {}, bottom_redundant, slice(0, -7), 19},
      {"interlaced frame picture", interlaced, bottom_redundant, slice(0, 4), 30},
      {"interlaced field picture has no bottom delta", interlaced, bottom_redundant, slice(0, 4, field), 30},
      {"picture order type 1", poc1, bottom_redundant, slice(0, 6), 32},
      {"colour plane id", planes, {}, slice(2, -10), 16},
      {"header ends before slice_qp_delta", {}, {}, slice(0, 1, truncated), std::nullopt},
  };
  for (const Case& c : cases) {
    H264QpState state;
    EXPECT_EQ(h264_frame_qp(state, annex_b({make_sps(c.sps), make_pps(c.pps), make_slice(c.sps, c.pps, c.slice)})),
              c.qp)
        << c.what;
  }
}

TEST(H264Qp, FirstParsableSliceWinsAndBadSetsKeepTheOldOnes) {
  const SpsSpec sps;
  const PpsSpec pps;
  SliceSpec first, second, broken;
  first.qp_delta = 1;
  second.qp_delta = 9;
  broken.truncate = true;
  H264QpState state;
  EXPECT_EQ(h264_frame_qp(state, annex_b({make_sps(sps), make_pps(pps), make_slice(sps, pps, first),
                                          make_slice(sps, pps, second)})),
            27);
  EXPECT_EQ(h264_frame_qp(state, annex_b({make_slice(sps, pps, broken), make_slice(sps, pps, second)})), 35);

  // A PPS with slice groups and an SPS that does not parse leave the stored ones in place.
  PpsSpec groups;
  groups.slice_groups_minus1 = 1;
  groups.qp_minus26 = 10;
  Bytes bad_sps = make_sps(sps);
  bad_sps.resize(4);
  EXPECT_EQ(h264_frame_qp(state, annex_b({bad_sps, make_pps(groups), make_slice(sps, pps, first)})), 27);
  EXPECT_EQ(state.sps->width, 1920u);

  // A header longer than the part of a slice that is unescaped first is read in full.
  SliceSpec long_header;
  long_header.type = 0;
  long_header.idr = false;
  long_header.list_modification = true;
  long_header.modifications = 600;
  long_header.qp_delta = -5;
  const Bytes slice = make_slice(sps, pps, long_header);
  ASSERT_GT(slice.size(), 512u);
  EXPECT_EQ(h264_frame_qp(state, annex_b({slice})), 21);
}

}  // namespace
}  // namespace pontra::capture
