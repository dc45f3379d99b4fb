#include "engine/mp4/boxes.hpp"

#include <array>
#include <cstring>

#include "engine/capture/h264_parse.hpp"
#include "engine/mp4/av1.hpp"
#include "engine/mp4/hevc_sps.hpp"

namespace pontra::mp4 {
namespace {

struct BoxWriter {
  Bytes out;
  void u8(std::uint32_t v) { out.push_back(static_cast<std::uint8_t>(v)); }
  void u16(std::uint32_t v) {
    u8(v >> 8);
    u8(v);
  }
  void u24(std::uint32_t v) {
    u8(v >> 16);
    u16(v);
  }
  void u32(std::uint32_t v) {
    u16(v >> 16);
    u16(v);
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
  }
  void zeros(std::size_t n) { out.insert(out.end(), n, 0); }
  void fourcc(std::string_view t) { out.insert(out.end(), t.begin(), t.begin() + 4); }
  void bytes(std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
};

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

void unity_matrix(BoxWriter& w) {
  for (std::uint32_t v : {65536u, 0u, 0u, 0u, 65536u, 0u, 0u, 0u, 1073741824u}) w.u32(v);
}

Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::span<const std::uint8_t> slot(const ParamSets& sets, std::size_t i) {
  if (i >= sets.size() || !sets[i]) return {};
  return *sets[i];
}

std::string_view entry_type(Codec codec) {
  switch (codec) {
    case Codec::h264:
      return "avc1";
    case Codec::h265:
      return "hvc1";
    case Codec::av1:
      break;
  }
  return "av01";
}

Bytes ftyp(Codec codec) {
  BoxWriter w;
  w.fourcc("isom");
  w.u32(512);
  w.fourcc("isom");
  w.fourcc("iso6");
  w.fourcc(entry_type(codec));
  w.fourcc("mp41");
  return mp4_box("ftyp", w.out);
}

Bytes mvhd() {
  BoxWriter w;
  w.u32(0);
  w.u32(0);
  w.u32(1000);
  w.u32(0);
  w.u32(65536);
  w.u16(0x0100);
  w.zeros(10);
  unity_matrix(w);
  w.zeros(24);
  w.u32(2);
  return mp4_full_box("mvhd", 0, 0, w.out);
}

Bytes tkhd(std::uint32_t width, std::uint32_t height) {
  BoxWriter w;
  w.u32(0);
  w.u32(0);
  w.u32(1);
  w.u32(0);
  w.u32(0);
  w.zeros(8);
  w.u16(0);
  w.u16(0);
  w.u16(0);
  w.u16(0);
  unity_matrix(w);
  w.u32((width & 0xFFFF) << 16);
  w.u32((height & 0xFFFF) << 16);
  return mp4_full_box("tkhd", 0, 3, w.out);
}

Bytes mdhd() {
  BoxWriter w;
  w.u32(0);
  w.u32(0);
  w.u32(90000);
  w.u32(0);
  w.u16(0x55C4);
  w.u16(0);
  return mp4_full_box("mdhd", 0, 0, w.out);
}

Bytes hdlr() {
  BoxWriter w;
  w.u32(0);
  w.fourcc("vide");
  w.zeros(12);
  w.fourcc("Pont");
  w.u8('r');
  w.u8('a');
  w.u8(0);
  return mp4_full_box("hdlr", 0, 0, w.out);
}

Bytes vmhd() {
  const std::array<std::uint8_t, 8> zero{};
  return mp4_full_box("vmhd", 0, 1, zero);
}

Bytes dinf() {
  BoxWriter w;
  w.u32(1);
  w.bytes(mp4_full_box("url ", 0, 1, {}));
  return mp4_box("dinf", mp4_full_box("dref", 0, 0, w.out));
}

Bytes empty_table(std::string_view type, std::size_t zero_words) {
  const Bytes zero(4 * zero_words, 0);
  return mp4_full_box(type, 0, 0, zero);
}

Bytes config_box(Codec codec, const ParamSets& sets) {
  switch (codec) {
    case Codec::h264:
      return mp4_avcc(slot(sets, 0), slot(sets, 1));
    case Codec::h265:
      return mp4_hvcc(slot(sets, 0), slot(sets, 1), slot(sets, 2));
    case Codec::av1:
      break;
  }
  return mp4_av1c(slot(sets, 0));
}

}  // namespace

std::string_view codec_label(Codec codec) {
  switch (codec) {
    case Codec::h264:
      return "H264";
    case Codec::h265:
      return "Hevc";
    case Codec::av1:
      break;
  }
  return "Av1";
}

std::size_t codec_param_slots(Codec codec) {
  switch (codec) {
    case Codec::h264:
      return 2;
    case Codec::h265:
      return 3;
    case Codec::av1:
      break;
  }
  return 1;
}

Bytes mp4_box(std::string_view type, std::span<const std::uint8_t> payload) {
  BoxWriter w;
  w.out.reserve(8 + payload.size());
  w.u32(static_cast<std::uint32_t>(8 + payload.size()));
  w.fourcc(type);
  w.bytes(payload);
  return std::move(w.out);
}

Bytes mp4_full_box(std::string_view type, std::uint8_t version, std::uint32_t flags,
                   std::span<const std::uint8_t> payload) {
  BoxWriter w;
  w.out.reserve(12 + payload.size());
  w.u32(static_cast<std::uint32_t>(12 + payload.size()));
  w.fourcc(type);
  w.u8(version);
  w.u24(flags);
  w.bytes(payload);
  return std::move(w.out);
}

Bytes mp4_visual_entry(std::string_view type, std::uint16_t width, std::uint16_t height,
                       std::span<const std::uint8_t> config_box) {
  BoxWriter w;
  w.zeros(6);
  w.u16(1);
  w.zeros(16);
  w.u16(width);
  w.u16(height);
  w.u32(0x00480000);
  w.u32(0x00480000);
  w.u32(0);
  w.u16(1);
  w.zeros(32);
  w.u16(0x0018);
  w.u16(0xFFFF);
  w.bytes(config_box);
  return mp4_box(type, w.out);
}

Bytes mp4_avcc(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps) {
  BoxWriter w;
  w.u8(1);
  w.u8(sps.size() >= 2 ? sps[1] : 0x42);
  w.u8(sps.size() >= 3 ? sps[2] : 0);
  w.u8(sps.size() >= 4 ? sps[3] : 0x1F);
  w.u8(0xFF);
  w.u8(0xE1);
  w.u16(static_cast<std::uint32_t>(sps.size()));
  w.bytes(sps);
  w.u8(1);
  w.u16(static_cast<std::uint32_t>(pps.size()));
  w.bytes(pps);
  return mp4_box("avcC", w.out);
}

Bytes mp4_hvcc(std::span<const std::uint8_t> vps, std::span<const std::uint8_t> sps,
               std::span<const std::uint8_t> pps) {
  const auto info = hevc_sps_parse(sps);
  BoxWriter w;
  w.u8(1);
  if (info) {
    w.bytes(info->general_ptl);
  } else {
    w.zeros(12);
  }
  w.u16(0xF000);
  w.u8(0xFC);
  w.u8(0xFC | (info ? info->chroma_format_idc & 0x03 : 0));
  w.u8(0xF8 | (info ? info->bit_depth_luma_minus8 & 0x07 : 0));
  w.u8(0xF8 | (info ? info->bit_depth_chroma_minus8 & 0x07 : 0));
  w.u16(0);
  w.u8(info ? ((info->num_temporal_layers & 0x07) << 3) | (info->temporal_id_nesting ? 0x04 : 0) | 0x03 : 0x03);
  w.u8(3);
  const std::array<std::pair<std::uint8_t, std::span<const std::uint8_t>>, 3> arrays{
      {{0xA0, vps}, {0xA1, sps}, {0xA2, pps}}};
  for (const auto& [kind, nal] : arrays) {
    w.u8(kind);
    w.u16(1);
    w.u16(static_cast<std::uint32_t>(nal.size()));
    w.bytes(nal);
  }
  return mp4_box("hvcC", w.out);
}

Bytes mp4_av1c(std::span<const std::uint8_t> seq_header_obu) {
  std::optional<Av1SeqHeader> info;
  const auto obus = av1_obu_split(seq_header_obu);
  if (!obus.empty()) info = av1_seq_header_parse(obus.front().payload);
  BoxWriter w;
  w.u8(0x81);
  w.u8(info ? ((info->seq_profile & 0x07) << 5) | (info->seq_level_idx & 0x1F) : 0);
  w.u8(info ? ((info->seq_tier & 1) << 7) | 0x0C : 0x0C);
  w.u8(0);
  w.bytes(seq_header_obu);
  return mp4_box("av1C", w.out);
}

Bytes mp4_write_init(Codec codec, const ParamSets& sets, std::uint32_t width, std::uint32_t height) {
  BoxWriter stsd_payload;
  stsd_payload.u32(1);
  stsd_payload.bytes(mp4_visual_entry(entry_type(codec), static_cast<std::uint16_t>(width),
                                      static_cast<std::uint16_t>(height), config_box(codec, sets)));
  const Bytes stbl = mp4_box("stbl", concat({mp4_full_box("stsd", 0, 0, stsd_payload.out), empty_table("stts", 1),
                                             empty_table("stsc", 1), empty_table("stsz", 2), empty_table("stco", 1)}));
  const Bytes minf = mp4_box("minf", concat({vmhd(), dinf(), stbl}));
  const Bytes mdia = mp4_box("mdia", concat({mdhd(), hdlr(), minf}));
  const Bytes trak = mp4_box("trak", concat({tkhd(width, height), mdia}));
  BoxWriter trex;
  trex.u32(1);
  trex.u32(1);
  trex.zeros(12);
  const Bytes mvex = mp4_box("mvex", mp4_full_box("trex", 0, 0, trex.out));
  const Bytes moov = mp4_box("moov", concat({mvhd(), trak, mvex}));
  return concat({ftyp(codec), moov});
}

Bytes mp4_write_moof(std::span<const std::uint8_t> tfhd, std::span<const std::uint8_t> tfdt,
                     std::span<const std::uint8_t> trun_payload, std::uint32_t sequence) {
  BoxWriter mfhd;
  mfhd.u32(sequence);
  const Bytes traf = mp4_box("traf", concat({tfhd, tfdt, mp4_full_box("trun", 0, 0x000701, trun_payload)}));
  return mp4_box("moof", concat({mp4_full_box("mfhd", 0, 0, mfhd.out), traf}));
}

Bytes mp4_fragment_moof(std::uint32_t sequence, std::uint64_t decode_time, std::span<const SampleInfo> samples) {
  BoxWriter tfhd;
  tfhd.u32(1);
  BoxWriter tfdt;
  tfdt.u64(decode_time);
  BoxWriter trun;
  trun.out.reserve(8 + 12 * samples.size());
  trun.u32(static_cast<std::uint32_t>(samples.size()));
  trun.u32(0);
  for (const auto& s : samples) {
    trun.u32(s.duration);
    trun.u32(s.size);
    trun.u32(s.key ? 0x02000000 : 0x01010000);
  }
  const Bytes tfhd_box = mp4_full_box("tfhd", 0, 0x020000, tfhd.out);
  const Bytes tfdt_box = mp4_full_box("tfdt", 1, 0, tfdt.out);
  // The data offset counts from the moof's first byte to the first sample byte after the mdat header.
  const Bytes first = mp4_write_moof(tfhd_box, tfdt_box, trun.out, sequence);
  put_be32(trun.out.data() + 4, static_cast<std::uint32_t>(first.size() + 8));
  return mp4_write_moof(tfhd_box, tfdt_box, trun.out, sequence);
}

std::optional<Bytes> mp4_mdat_header(std::uint64_t payload_size) {
  if (payload_size > 0xFFFFFFFFull - 8) return std::nullopt;
  BoxWriter w;
  w.u32(static_cast<std::uint32_t>(8 + payload_size));
  w.fourcc("mdat");
  return std::move(w.out);
}

std::optional<PictureSize> mp4_param_sets(Codec codec, const ParamSets& sets) {
  switch (codec) {
    case Codec::h264: {
      if (sets.empty() || !sets[0]) return std::nullopt;
      auto sps = capture::h264_parse_sps(*sets[0]);
      if (!sps) return std::nullopt;
      return PictureSize{sps->width, sps->height};
    }
    case Codec::h265: {
      if (sets.size() < 2 || !sets[1]) return std::nullopt;
      auto sps = hevc_sps_parse(*sets[1]);
      if (!sps) return std::nullopt;
      return PictureSize{sps->width, sps->height};
    }
    case Codec::av1:
      break;
  }
  if (sets.empty() || !sets[0]) return std::nullopt;
  const auto obus = av1_obu_split(*sets[0]);
  if (obus.empty()) return std::nullopt;
  auto seq = av1_seq_header_parse(obus.front().payload);
  if (!seq) return std::nullopt;
  return PictureSize{seq->max_frame_width, seq->max_frame_height};
}

}  // namespace pontra::mp4
