#pragma once

// A small reader of H.264 Annex-B access units: NAL splitting, the RBSP bit reader, the sequence and picture
// parameter sets and the slice header up to slice_qp_delta. Whatever it cannot read yields no value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pontra::capture {

// An RBSP (emulation-prevention bytes removed) read most significant bit first.
struct BitReader {
  std::vector<std::uint8_t> data;
  std::size_t pos = 0;  // in bits from the start of data
};

struct SpsInfo {
  std::uint32_t profile_idc = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t log2_max_frame_num = 0;
  std::uint32_t poc_type = 0;
  std::uint32_t log2_max_poc_lsb = 0;
  bool delta_pic_order_always_zero = false;
  bool frame_mbs_only = false;
  bool separate_colour_plane = false;

  bool operator==(const SpsInfo&) const = default;
};

struct PpsInfo {
  bool entropy_coding_mode = false;
  bool bottom_field_pic_order_in_frame_present = false;
  bool weighted_pred = false;
  std::uint32_t weighted_bipred_idc = 0;
  std::int32_t pic_init_qp = 0;
  bool redundant_pic_cnt_present = false;

  bool operator==(const PpsInfo&) const = default;
};

// Carried from one access unit to the next: the last SPS and PPS that parsed (their identifiers are not kept).
struct H264QpState {
  std::optional<SpsInfo> sps;
  std::optional<PpsInfo> pps;
};

// The NAL units of an Annex-B stream, in order, without start codes or trailing zero bytes; views of the input.
std::vector<std::span<const std::uint8_t>> h264_split_nals(std::span<const std::uint8_t> stream);

// The bytes of a NAL unit after its header with emulation-prevention bytes dropped, at bit position 0.
BitReader rbsp_unescape(std::span<const std::uint8_t> payload);

std::optional<std::uint32_t> bit_read_bits(BitReader& r, unsigned n);  // n from 0 to 32
std::optional<std::uint32_t> bit_read_ue(BitReader& r);
std::optional<std::int32_t> bit_read_se(BitReader& r);
bool skip_scaling_list(BitReader& r, int size);

// A whole SPS NAL unit, header byte included.
std::optional<SpsInfo> h264_parse_sps(std::span<const std::uint8_t> nal);
// A whole PPS NAL unit, header byte included; a PPS with slice groups yields nothing.
std::optional<PpsInfo> h264_parse_pps(std::span<const std::uint8_t> nal);

// The QP of the first slice of the access unit that parses, updating the state from its SPS and PPS.
std::optional<std::int32_t> h264_frame_qp(H264QpState& state, std::span<const std::uint8_t> access_unit);

}  // namespace pontra::capture
