#pragma once

// The bytes of a fragmented MP4 file with one video track: the init segment (ftyp, moov with the codec's sample
// entry and configuration box) and the moof and mdat of each fragment. Every function returns bytes and touches
// nothing else.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pontra::mp4 {

using Bytes = std::vector<std::uint8_t>;

enum class Codec { h264, h265, av1 };

// "H264", "Hevc" or "Av1".
std::string_view codec_label(Codec codec);
// How many parameter sets the codec keeps: SPS and PPS; VPS, SPS and PPS; the sequence header.
std::size_t codec_param_slots(Codec codec);

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

using ParamSets = std::vector<std::optional<Bytes>>;

Bytes mp4_box(std::string_view type, std::span<const std::uint8_t> payload);
Bytes mp4_full_box(std::string_view type, std::uint8_t version, std::uint32_t flags,
                   std::span<const std::uint8_t> payload);
Bytes mp4_visual_entry(std::string_view type, std::uint16_t width, std::uint16_t height,
                       std::span<const std::uint8_t> config_box);

Bytes mp4_avcc(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps);
Bytes mp4_hvcc(std::span<const std::uint8_t> vps, std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps);
Bytes mp4_av1c(std::span<const std::uint8_t> seq_header_obu);

// ftyp and moov; `sets` in the codec's slot order, each present (an absent one is taken as empty).
Bytes mp4_write_init(Codec codec, const ParamSets& sets, std::uint32_t width, std::uint32_t height);

struct SampleInfo {
  std::uint32_t duration = 0;  // 90 kHz ticks
  std::uint32_t size = 0;
  bool key = false;
};

// The moof around the given tfhd and tfdt boxes and the trun payload (sample count, data offset, per-sample
// fields), which is wrapped here into the trun full box.
Bytes mp4_write_moof(std::span<const std::uint8_t> tfhd, std::span<const std::uint8_t> tfdt,
                     std::span<const std::uint8_t> trun_payload, std::uint32_t sequence);
// The moof of one fragment with its data offset pointing just past the mdat header that follows it.
Bytes mp4_fragment_moof(std::uint32_t sequence, std::uint64_t decode_time, std::span<const SampleInfo> samples);
// The 8-byte mdat header for `payload_size` sample bytes; nothing when the box would not fit its 32-bit size.
std::optional<Bytes> mp4_mdat_header(std::uint64_t payload_size);

// The picture size the parameter sets describe; nothing when a needed slot is empty or does not parse.
std::optional<PictureSize> mp4_param_sets(Codec codec, const ParamSets& sets);

}  // namespace pontra::mp4
