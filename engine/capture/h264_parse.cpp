#include "engine/capture/h264_parse.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace pontra::capture {
namespace {

constexpr std::uint8_t kNalSlice = 1;
constexpr std::uint8_t kNalIdr = 5;
constexpr std::uint8_t kNalSps = 7;
constexpr std::uint8_t kNalPps = 8;

enum SliceType : std::uint32_t { kP = 0, kB = 1, kI = 2, kSP = 3, kSI = 4 };

// The H.264 RBSP of a slice header is short; only this much of a slice is unescaped unless the header runs on.
constexpr std::size_t kSliceHeaderPrefix = 256;

std::optional<std::int32_t> to_int32(std::int64_t v) {
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return {};
  return static_cast<std::int32_t>(v);
}

// Reads into `out`, returning false on failure, so the parsers below read as the syntax tables do.
bool bits(BitReader& r, unsigned n, std::uint32_t& out) {
  auto v = bit_read_bits(r, n);
  if (!v) return false;
  out = *v;
  return true;
}
bool ue(BitReader& r, std::uint32_t& out) {
  auto v = bit_read_ue(r);
  if (!v) return false;
  out = *v;
  return true;
}
bool se(BitReader& r, std::int32_t& out) {
  auto v = bit_read_se(r);
  if (!v) return false;
  out = *v;
  return true;
}
bool skip_ue(BitReader& r) { return bit_read_ue(r).has_value(); }
bool skip_se(BitReader& r) { return bit_read_se(r).has_value(); }

bool is_high_profile(std::uint32_t profile_idc) {
  switch (profile_idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

// ref_pic_list_modification() for one list.
bool skip_list_modification(BitReader& r) {
  std::uint32_t flag = 0;
  if (!bits(r, 1, flag)) return false;
  if (flag == 0) return true;
  for (;;) {
    std::uint32_t idc = 0;
    if (!ue(r, idc)) return false;
    if (idc == 3) return true;
    if (!skip_ue(r)) return false;
  }
}

// dec_ref_pic_marking().
bool skip_ref_pic_marking(BitReader& r, bool idr) {
  if (idr) return bit_read_bits(r, 2).has_value();
  std::uint32_t adaptive = 0;
  if (!bits(r, 1, adaptive)) return false;
  if (adaptive == 0) return true;
  for (;;) {
    std::uint32_t op = 0;
    if (!ue(r, op)) return false;
    switch (op) {
      case 0:
        return true;
      case 1:
      case 2:
      case 4:
      case 6:
        if (!skip_ue(r)) return false;
        break;
      case 3:
        if (!skip_ue(r) || !skip_ue(r)) return false;
        break;
      case 5:
        break;
      default:
        return false;  // no such operation
    }
  }
}

// The slice header up to slice_qp_delta; nothing when it cannot be read or uses a feature not handled.
std::optional<std::int32_t> slice_qp(BitReader& r, const SpsInfo& sps, const PpsInfo& pps, std::uint8_t nal_ref_idc,
                                     bool idr) {
  std::uint32_t v = 0;
  std::uint32_t slice_type = 0;
  if (!skip_ue(r) || !ue(r, slice_type) || !skip_ue(r)) return {};
  slice_type %= 5;
  if (sps.separate_colour_plane && !bits(r, 2, v)) return {};
  if (!bits(r, sps.log2_max_frame_num, v)) return {};
  std::uint32_t field_pic = 0;
  if (!sps.frame_mbs_only) {
    if (!bits(r, 1, field_pic)) return {};
    if (field_pic && !bits(r, 1, v)) return {};
  }
  if (idr && !skip_ue(r)) return {};

  const bool frame_bottom_delta = pps.bottom_field_pic_order_in_frame_present && field_pic == 0;
  if (sps.poc_type == 0) {
    if (!bits(r, sps.log2_max_poc_lsb, v)) return {};
    if (frame_bottom_delta && !skip_se(r)) return {};
  } else if (sps.poc_type == 1 && !sps.delta_pic_order_always_zero) {
    if (!skip_se(r)) return {};
    if (frame_bottom_delta && !skip_se(r)) return {};
  }
  if (pps.redundant_pic_cnt_present && !skip_ue(r)) return {};

  const bool is_b = slice_type == kB;
  const bool is_p = slice_type == kP || slice_type == kSP;
  const bool intra = slice_type == kI || slice_type == kSI;
  if (is_b && !bits(r, 1, v)) return {};
  if (is_p || is_b) {
    std::uint32_t override_flag = 0;
    if (!bits(r, 1, override_flag)) return {};
    if (override_flag) {
      if (!skip_ue(r)) return {};
      if (is_b && !skip_ue(r)) return {};
    }
  }
  if (!intra) {
    if (!skip_list_modification(r)) return {};
    if (is_b && !skip_list_modification(r)) return {};
  }
  // Prediction weight tables are not parsed.
  if ((is_p && pps.weighted_pred) || (is_b && pps.weighted_bipred_idc == 1)) return {};
  if (nal_ref_idc != 0 && !skip_ref_pic_marking(r, idr)) return {};
  if (pps.entropy_coding_mode && !intra && !skip_ue(r)) return {};
  std::int32_t delta = 0;
  if (!se(r, delta)) return {};
  return to_int32(std::int64_t{pps.pic_init_qp} + delta);
}

}  // namespace

std::vector<std::span<const std::uint8_t>> h264_split_nals(std::span<const std::uint8_t> stream) {
  std::vector<std::span<const std::uint8_t>> nals;
  const std::size_t n = stream.size();
  std::size_t start = SIZE_MAX;
  // Trailing zero bytes before the next start code belong to no NAL unit (trailing_zero_8bits).
  auto close = [&](std::size_t end) {
    if (start == SIZE_MAX) return;
    while (end > start && stream[end - 1] == 0) --end;
    if (end > start) nals.push_back(stream.subspan(start, end - start));
  };
  // Every start code ends in a 01 byte, which is rare in slice data: jump from 01 to 01 and look back.
  const std::uint8_t* p = stream.data();
  std::size_t i = 2;
  while (i < n) {
    const void* one = std::memchr(p + i, 1, n - i);
    if (one == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(one) - p);
    if (p[i - 1] == 0 && p[i - 2] == 0) {
      close(i - 2);
      start = i + 1;
      i += 3;
    } else {
      ++i;
    }
  }
  close(n);
  return nals;
}

BitReader rbsp_unescape(std::span<const std::uint8_t> payload) {
  BitReader r;
  r.data.reserve(payload.size());
  unsigned zeros = 0;
  for (std::uint8_t b : payload) {
    if (b == 0x03 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    r.data.push_back(b);
  }
  return r;
}

std::optional<std::uint32_t> bit_read_bits(BitReader& r, unsigned n) {
  if (n == 0) return 0u;
  if (n > 32 || r.pos > r.data.size() * 8 || r.data.size() * 8 - r.pos < n) return {};
  std::uint64_t value = 0;
  for (unsigned i = 0; i < n; ++i, ++r.pos) {
    const unsigned bit = (r.data[r.pos / 8] >> (7 - r.pos % 8)) & 1u;
    value = (value << 1) | bit;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> bit_read_ue(BitReader& r) {
  unsigned zeros = 0;
  for (;;) {
    auto bit = bit_read_bits(r, 1);
    if (!bit) return {};
    if (*bit == 1) break;
    if (++zeros == 32) return {};
  }
  auto rest = bit_read_bits(r, zeros);
  if (!rest) return {};
  return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *rest);
}

std::optional<std::int32_t> bit_read_se(BitReader& r) {
  auto k = bit_read_ue(r);
  if (!k) return {};
  const std::int64_t v = (*k % 2 == 1) ? (std::int64_t{*k} + 1) / 2 : -(std::int64_t{*k} / 2);
  return static_cast<std::int32_t>(v);
}

bool skip_scaling_list(BitReader& r, int size) {
  std::int64_t last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      auto delta = bit_read_se(r);
      if (!delta) return false;
      next = ((last + *delta + 256) % 256 + 256) % 256;
    }
    if (next != 0) last = next;
  }
  return true;
}

std::optional<SpsInfo> h264_parse_sps(std::span<const std::uint8_t> nal) {
  if (nal.empty()) return {};
  BitReader r = rbsp_unescape(nal.subspan(1));
  SpsInfo sps;
  std::uint32_t v = 0;
  if (!bits(r, 8, sps.profile_idc) || !bits(r, 16, v) || !skip_ue(r)) return {};
  if (is_high_profile(sps.profile_idc)) {
    std::uint32_t chroma_format_idc = 0;
    if (!ue(r, chroma_format_idc)) return {};
    if (chroma_format_idc == 3) {
      if (!bits(r, 1, v)) return {};
      sps.separate_colour_plane = v != 0;
    }
    std::uint32_t matrix_present = 0;
    if (!skip_ue(r) || !skip_ue(r) || !bits(r, 1, v) || !bits(r, 1, matrix_present)) return {};
    if (matrix_present) {
      const int lists = chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        std::uint32_t list_present = 0;
        if (!bits(r, 1, list_present)) return {};
        if (list_present && !skip_scaling_list(r, i < 6 ? 16 : 64)) return {};
      }
    }
  }
  std::uint32_t log2_frame_num_minus4 = 0;
  if (!ue(r, log2_frame_num_minus4) || !ue(r, sps.poc_type)) return {};
  sps.log2_max_frame_num = log2_frame_num_minus4 + 4;
  if (sps.poc_type == 0) {
    std::uint32_t log2_poc_minus4 = 0;
    if (!ue(r, log2_poc_minus4)) return {};
    sps.log2_max_poc_lsb = log2_poc_minus4 + 4;
  } else if (sps.poc_type == 1) {
    std::uint32_t cycle = 0;
    if (!bits(r, 1, v)) return {};
    sps.delta_pic_order_always_zero = v != 0;
    if (!skip_se(r) || !skip_se(r) || !ue(r, cycle)) return {};
    for (std::uint32_t i = 0; i < cycle; ++i) {
      if (!skip_se(r)) return {};
    }
  }
  std::uint32_t width_mbs_minus1 = 0, height_units_minus1 = 0, frame_mbs_only = 0, cropping = 0;
  if (!skip_ue(r) || !bits(r, 1, v) || !ue(r, width_mbs_minus1) || !ue(r, height_units_minus1) ||
      !bits(r, 1, frame_mbs_only)) {
    return {};
  }
  sps.frame_mbs_only = frame_mbs_only != 0;
  if (!sps.frame_mbs_only && !bits(r, 1, v)) return {};
  if (!bits(r, 1, v) || !bits(r, 1, cropping)) return {};
  std::uint32_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
  if (cropping) {
    for (auto& c : crop) {
      if (!ue(r, c)) return {};
    }
  }
  // Crop offsets larger than the coded picture would wrap the size; such a set describes no picture.
  const std::int64_t width = (std::int64_t{width_mbs_minus1} + 1) * 16 - 2 * (std::int64_t{crop[0]} + crop[1]);
  const std::int64_t height = (std::int64_t{height_units_minus1} + 1) * (2 - frame_mbs_only) * 16 -
                              (sps.frame_mbs_only ? 2 : 4) * (std::int64_t{crop[2]} + crop[3]);
  if (width <= 0 || height <= 0 || width > std::numeric_limits<std::uint32_t>::max() ||
      height > std::numeric_limits<std::uint32_t>::max()) {
    return {};
  }
  sps.width = static_cast<std::uint32_t>(width);
  sps.height = static_cast<std::uint32_t>(height);
  return sps;
}

std::optional<PpsInfo> h264_parse_pps(std::span<const std::uint8_t> nal) {
  if (nal.empty()) return {};
  BitReader r = rbsp_unescape(nal.subspan(1));
  PpsInfo pps;
  std::uint32_t v = 0;
  std::uint32_t slice_groups_minus1 = 0;
  if (!skip_ue(r) || !skip_ue(r)) return {};
  if (!bits(r, 1, v)) return {};
  pps.entropy_coding_mode = v != 0;
  if (!bits(r, 1, v)) return {};
  pps.bottom_field_pic_order_in_frame_present = v != 0;
  if (!ue(r, slice_groups_minus1) || slice_groups_minus1 != 0) return {};
  if (!skip_ue(r) || !skip_ue(r) || !bits(r, 1, v)) return {};
  pps.weighted_pred = v != 0;
  std::int32_t qp_minus26 = 0;
  if (!bits(r, 2, pps.weighted_bipred_idc) || !se(r, qp_minus26) || !skip_se(r) || !skip_se(r)) return {};
  auto qp = to_int32(std::int64_t{qp_minus26} + 26);
  if (!qp) return {};
  pps.pic_init_qp = *qp;
  if (!bits(r, 1, v) || !bits(r, 1, v) || !bits(r, 1, v)) return {};
  pps.redundant_pic_cnt_present = v != 0;
  return pps;
}

std::optional<std::int32_t> h264_frame_qp(H264QpState& state, std::span<const std::uint8_t> access_unit) {
  std::optional<std::int32_t> qp;
  for (auto nal : h264_split_nals(access_unit)) {
    const std::uint8_t type = nal[0] & 0x1F;
    if (type == kNalSps) {
      if (auto sps = h264_parse_sps(nal)) state.sps = *sps;
    } else if (type == kNalPps) {
      if (auto pps = h264_parse_pps(nal)) state.pps = *pps;
    } else if ((type == kNalSlice || type == kNalIdr) && !qp && state.sps && state.pps) {
      const std::uint8_t ref_idc = (nal[0] >> 5) & 0x3;
      const auto payload = nal.subspan(1);
      BitReader head = rbsp_unescape(payload.first(std::min(payload.size(), kSliceHeaderPrefix)));
      qp = slice_qp(head, *state.sps, *state.pps, ref_idc, type == kNalIdr);
      if (!qp && payload.size() > kSliceHeaderPrefix) {
        BitReader whole = rbsp_unescape(payload);
        qp = slice_qp(whole, *state.sps, *state.pps, ref_idc, type == kNalIdr);
      }
    }
  }
  return qp;
}

}  // namespace pontra::capture
