#pragma once

// The fields of an H.265 sequence parameter set that the hvcC box and the picture size need.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace pontra::mp4 {

struct HevcSps {
  std::uint32_t width = 0;  // after the conformance window
  std::uint32_t height = 0;
  std::array<std::uint8_t, 12> general_ptl{};  // profile space, tier, profile, compatibility, constraints, level
  std::uint32_t chroma_format_idc = 0;
  std::uint32_t bit_depth_luma_minus8 = 0;
  std::uint32_t bit_depth_chroma_minus8 = 0;
  std::uint32_t num_temporal_layers = 0;  // sps_max_sub_layers_minus1 + 1
  bool temporal_id_nesting = false;
};

// A whole SPS NAL unit, its 2-byte header included; nothing when it runs out of bits or the conformance window
// is larger than the picture.
std::optional<HevcSps> hevc_sps_parse(std::span<const std::uint8_t> nal);

}  // namespace pontra::mp4
