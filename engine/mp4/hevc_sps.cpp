#include "engine/mp4/hevc_sps.hpp"

#include "engine/capture/h264_parse.hpp"

namespace pontra::mp4 {

using capture::bit_read_bits;
using capture::bit_read_ue;

std::optional<HevcSps> hevc_sps_parse(std::span<const std::uint8_t> nal) {
  if (nal.size() < 2) return std::nullopt;
  auto r = capture::rbsp_unescape(nal.subspan(2));
  HevcSps s;
  auto vps_id = bit_read_bits(r, 4);
  auto max_sub_minus1 = bit_read_bits(r, 3);
  auto nesting = bit_read_bits(r, 1);
  if (!vps_id || !max_sub_minus1 || !nesting) return std::nullopt;
  s.num_temporal_layers = *max_sub_minus1 + 1;
  s.temporal_id_nesting = *nesting != 0;
  for (auto& b : s.general_ptl) {
    auto v = bit_read_bits(r, 8);
    if (!v) return std::nullopt;
    b = static_cast<std::uint8_t>(*v);
  }
  const std::uint32_t sub = *max_sub_minus1;
  std::array<bool, 8> profile_present{}, level_present{};
  for (std::uint32_t i = 0; i < sub; ++i) {
    auto p = bit_read_bits(r, 1);
    auto l = bit_read_bits(r, 1);
    if (!p || !l) return std::nullopt;
    profile_present[i] = *p != 0;
    level_present[i] = *l != 0;
  }
  if (sub > 0) {
    for (std::uint32_t i = sub; i < 8; ++i) {
      if (!bit_read_bits(r, 2)) return std::nullopt;
    }
  }
  for (std::uint32_t i = 0; i < sub; ++i) {
    // Sub-layer profile: 2 + 1 + 5 + 32 + 48 bits; level: 8 bits.
    if (profile_present[i] && (!bit_read_bits(r, 24) || !bit_read_bits(r, 32) || !bit_read_bits(r, 32))) {
      return std::nullopt;
    }
    if (level_present[i] && !bit_read_bits(r, 8)) return std::nullopt;
  }
  auto sps_id = bit_read_ue(r);
  auto chroma = bit_read_ue(r);
  if (!sps_id || !chroma) return std::nullopt;
  s.chroma_format_idc = *chroma;
  if (*chroma == 3 && !bit_read_bits(r, 1)) return std::nullopt;
  auto pic_w = bit_read_ue(r);
  auto pic_h = bit_read_ue(r);
  auto window = bit_read_bits(r, 1);
  if (!pic_w || !pic_h || !window) return std::nullopt;
  std::uint64_t left = 0, right = 0, top = 0, bottom = 0;
  if (*window) {
    auto l = bit_read_ue(r), rt = bit_read_ue(r), t = bit_read_ue(r), b = bit_read_ue(r);
    if (!l || !rt || !t || !b) return std::nullopt;
    left = *l, right = *rt, top = *t, bottom = *b;
  }
  auto luma = bit_read_ue(r);
  auto chroma_depth = bit_read_ue(r);
  if (!luma || !chroma_depth) return std::nullopt;
  s.bit_depth_luma_minus8 = *luma;
  s.bit_depth_chroma_minus8 = *chroma_depth;
  const std::uint64_t sub_w = (*chroma == 1 || *chroma == 2) ? 2 : 1;
  const std::uint64_t sub_h = *chroma == 1 ? 2 : 1;
  const std::uint64_t crop_w = sub_w * (left + right), crop_h = sub_h * (top + bottom);
  if (crop_w > *pic_w || crop_h > *pic_h) return std::nullopt;
  s.width = static_cast<std::uint32_t>(*pic_w - crop_w);
  s.height = static_cast<std::uint32_t>(*pic_h - crop_h);
  return s;
}

}  // namespace pontra::mp4
