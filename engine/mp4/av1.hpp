#pragma once

// AV1 low-overhead bit-stream pieces: splitting a temporal unit into OBUs and the sequence header fields a
// recording needs.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pontra::mp4 {

// One OBU as views of the input: its 1- or 2-byte header, its payload (without the size field) and its type.
struct Obu {
  std::span<const std::uint8_t> header;
  std::span<const std::uint8_t> payload;
  std::uint8_t type = 0;
};

// The OBUs from the start of `bytes`; stops at a set forbidden bit, a header, size field or payload running past
// the end, or a size field still continuing in its 8th byte. An OBU without size field takes the rest.
std::vector<Obu> av1_obu_split(std::span<const std::uint8_t> bytes);

struct Av1SeqHeader {
  std::uint32_t seq_profile = 0;
  std::uint32_t seq_level_idx = 0;  // of operating point 0
  std::uint32_t seq_tier = 0;       // of operating point 0
  std::uint32_t max_frame_width = 0;
  std::uint32_t max_frame_height = 0;
};

// The sequence header OBU's payload read through max_frame_height_minus_1; nothing when it runs out.
std::optional<Av1SeqHeader> av1_seq_header_parse(std::span<const std::uint8_t> payload);

// `value` as LEB128 (7 bits a byte, least significant group first) appended to `out`.
void leb128_append(std::vector<std::uint8_t>& out, std::uint64_t value);

}  // namespace pontra::mp4
