#include "engine/mp4/boxes.hpp"

#include <gtest/gtest.h>

#include "engine/mp4/av1.hpp"
#include "engine/mp4/hevc_sps.hpp"
#include "mp4_streams.hpp"

namespace pontra::mp4 {
namespace {

using test::be32;
using test::find_box;

Bytes bytes_at(const Bytes& b, std::size_t at, std::size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); }

TEST(Mp4Boxes, InitSegmentHasEveryFixedBoxSize) {
  const ParamSets sets{test::h264_sps(1920, 1080), test::h264_pps()};
  const Bytes init = mp4_write_init(Codec::h264, sets, 1920, 1080);
  const auto top = test::boxes_in(init);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].type, "ftyp");
  EXPECT_EQ(top[1].type, "moov");
  EXPECT_EQ(top[1].offset + top[1].size, init.size());
  const std::vector<std::pair<std::string, std::size_t>> sizes{{"ftyp", 32}, {"mvhd", 108}, {"tkhd", 92}, {"mdhd", 32},
                                                               {"hdlr", 39}, {"vmhd", 20},  {"dinf", 36}, {"stts", 16},
                                                               {"stsc", 16}, {"stsz", 20},  {"stco", 16}, {"trex", 32}};
  for (const auto& [type, size] : sizes) {
    auto box = find_box(init, type);
    ASSERT_TRUE(box) << type;
    EXPECT_EQ(box->size, size) << type;
  }
  EXPECT_EQ(bytes_at(init, 8, 4), (Bytes{'i', 's', 'o', 'm'}));
  EXPECT_EQ(bytes_at(init, 24, 4), (Bytes{'a', 'v', 'c', '1'}));
  auto tkhd = find_box(init, "tkhd");
  EXPECT_EQ(bytes_at(init, tkhd->offset + 84, 4), (Bytes{0x07, 0x80, 0x00, 0x00}));
  EXPECT_EQ(bytes_at(init, tkhd->offset + 88, 4), (Bytes{0x04, 0x38, 0x00, 0x00}));
  auto hdlr = find_box(init, "hdlr");
  EXPECT_EQ(bytes_at(init, hdlr->offset + 32, 7), (Bytes{'P', 'o', 'n', 't', 'r', 'a', 0}));
  auto mdhd = find_box(init, "mdhd");
  EXPECT_EQ(be32(init, mdhd->offset + 20), 90000u);
  // The sample entry: width and height as 16-bit values after its fixed fields.
  auto stsd = find_box(init, "stsd");
  const std::size_t entry = stsd->offset + 16;
  EXPECT_EQ(bytes_at(init, entry + 4, 4), (Bytes{'a', 'v', 'c', '1'}));
  EXPECT_EQ(bytes_at(init, entry + 32, 4), (Bytes{0x07, 0x80, 0x04, 0x38}));
}

TEST(Mp4Boxes, AvccFromShortSpsUsesDefaults) {
  struct Case {
    Bytes sps;
    Bytes head;  // version, profile, compatibility, level
  };
  const std::vector<Case> cases{{{0x67, 0x64, 0x00, 0x28, 0xAC}, {1, 0x64, 0x00, 0x28}},
                                {{0x67, 0x4D, 0x40}, {1, 0x4D, 0x40, 0x1F}},
                                {{0x67}, {1, 0x42, 0x00, 0x1F}}};
  for (const auto& c : cases) {
    const Bytes box = mp4_avcc(c.sps, Bytes{0x68, 0xEE});
    EXPECT_EQ(bytes_at(box, 4, 4), (Bytes{'a', 'v', 'c', 'C'}));
    EXPECT_EQ(bytes_at(box, 8, 4), c.head);
    EXPECT_EQ(bytes_at(box, 12, 2), (Bytes{0xFF, 0xE1}));
    EXPECT_EQ(box.size(), 8 + 6 + 2 + c.sps.size() + 1 + 2 + 2);
  }
}

TEST(Mp4Boxes, HvccCopiesProfileAndFallsBackForAnUnparsableSps) {
  const Bytes vps{0x40, 0x01, 0x0C}, pps{0x44, 0x01, 0xC1};
  const Bytes good = mp4_hvcc(vps, test::hevc_sps(160, 120), pps);
  EXPECT_EQ(bytes_at(good, 9, 12), (Bytes{0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 0x5D}));
  EXPECT_EQ(bytes_at(good, 21, 7), (Bytes{0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00}));
  EXPECT_EQ(good[29], 0x0F);  // one temporal layer, nested, length size 4

  const Bytes bad = mp4_hvcc(vps, Bytes{0x42, 0x01}, pps);
  EXPECT_EQ(bytes_at(bad, 9, 12), Bytes(12, 0));
  EXPECT_EQ(bytes_at(bad, 23, 4), (Bytes{0xFC, 0xFC, 0xF8, 0xF8}));
  EXPECT_EQ(bad[29], 0x03);
  EXPECT_EQ(bad[30], 3);
  EXPECT_EQ(bytes_at(bad, 31, 3), (Bytes{0xA0, 0x00, 0x01}));
}

TEST(Mp4Boxes, Av1cCarriesProfileLevelTierAndTheHeader) {
  const Bytes seq = test::av1_seq_obu(160, 120);
  const Bytes box = mp4_av1c(seq);
  EXPECT_EQ(bytes_at(box, 8, 4), (Bytes{0x81, 0x08, 0x8C, 0x00}));
  EXPECT_EQ(Bytes(box.begin() + 12, box.end()), seq);
  EXPECT_EQ(bytes_at(mp4_av1c(Bytes{0x0A, 0x00}), 8, 4), (Bytes{0x81, 0x00, 0x0C, 0x00}));
}

TEST(Mp4Boxes, MoofSizeDataOffsetAndSampleFlags) {
  for (std::size_t n : {1u, 2u, 7u}) {
    std::vector<SampleInfo> samples;
    for (std::size_t i = 0; i < n; ++i) samples.push_back({3000, std::uint32_t(100 + i), i == 0});
    const Bytes moof = mp4_fragment_moof(5, 123456789012ull, samples);
    ASSERT_EQ(moof.size(), 88 + 12 * n);
    const auto [offset, entries] = test::trun_of(moof, {"moof", 0, moof.size()});
    EXPECT_EQ(offset, 96 + 12 * n);
    ASSERT_EQ(entries.size(), n);
    EXPECT_EQ(entries[0].flags, 0x02000000u);
    if (n > 1) {
      EXPECT_EQ(entries[1].flags, 0x01010000u);
    }
    EXPECT_EQ(entries[n - 1].size, 100 + n - 1);
    auto mfhd = find_box(moof, "mfhd");
    EXPECT_EQ(be32(moof, mfhd->offset + 12), 5u);
    auto tfdt = find_box(moof, "tfdt");
    EXPECT_EQ(moof[tfdt->offset + 8], 1);  // version 1: 64-bit decode time
    EXPECT_EQ((std::uint64_t(be32(moof, tfdt->offset + 12)) << 32) | be32(moof, tfdt->offset + 16), 123456789012ull);
  }
  EXPECT_EQ(*mp4_mdat_header(10), (Bytes{0, 0, 0, 18, 'm', 'd', 'a', 't'}));
  EXPECT_FALSE(mp4_mdat_header(0xFFFFFFF8ull));
}

TEST(Mp4Parsers, ObuSplitEdges) {
  struct Case {
    const char* what;
    Bytes in;
    std::vector<std::pair<std::uint8_t, std::size_t>> obus;  // type and payload size
  };
  const std::vector<Case> cases{
      {"forbidden bit first", {0x92, 0x00}, {}},
      {"two sized OBUs", {0x12, 0x00, 0x32, 0x02, 0xAA, 0xBB}, {{2, 0}, {6, 2}}},
      {"no size field takes the rest", {0x12, 0x00, 0x30, 1, 2, 3}, {{2, 0}, {6, 3}}},
      {"extension header", {0x36, 0x00, 0x01, 0x7F}, {{6, 1}}},
      {"extension header cut", {0x36}, {}},
      {"size runs out", {0x12, 0x00, 0x32, 0x80}, {{2, 0}}},
      {"payload past the end", {0x32, 0x05, 1, 2}, {}},
      {"forbidden bit later", {0x12, 0x00, 0xB2, 0x00}, {{2, 0}}},
      {"7-byte LEB128", {0x32, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0xEE}, {{6, 1}}},
      {"8th byte still continues", {0x32, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, {}},
  };
  for (const auto& c : cases) {
    const auto obus = av1_obu_split(c.in);
    ASSERT_EQ(obus.size(), c.obus.size()) << c.what;
    for (std::size_t i = 0; i < obus.size(); ++i) {
      EXPECT_EQ(obus[i].type, c.obus[i].first) << c.what;
      EXPECT_EQ(obus[i].payload.size(), c.obus[i].second) << c.what;
    }
  }
}

TEST(Mp4Parsers, PictureSizesFromParameterSets) {
  EXPECT_EQ(mp4_param_sets(Codec::h264, {test::h264_sps(160, 120), test::h264_pps()}), (PictureSize{160, 120}));
  EXPECT_EQ(mp4_param_sets(Codec::h264, {test::h264_sps(1920, 1080), std::nullopt}), (PictureSize{1920, 1080}));
  EXPECT_EQ(mp4_param_sets(Codec::h265, {Bytes{0x40, 0x01}, test::hevc_sps(160, 112, 8), Bytes{}}),
            (PictureSize{160, 112}));
  EXPECT_EQ(mp4_param_sets(Codec::av1, {test::av1_seq_obu(640, 360)}), (PictureSize{640, 360}));
  EXPECT_FALSE(mp4_param_sets(Codec::h264, {std::nullopt, test::h264_pps()}));
  EXPECT_FALSE(mp4_param_sets(Codec::h265, {test::hevc_sps(160, 120)}));
  EXPECT_FALSE(mp4_param_sets(Codec::av1, {Bytes{0x0A, 0x01, 0x00}}));
  EXPECT_FALSE(hevc_sps_parse(Bytes{0x42}));
  auto info = hevc_sps_parse(test::hevc_sps(160, 120));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->chroma_format_idc, 1u);
  EXPECT_EQ(info->num_temporal_layers, 1u);
  EXPECT_TRUE(info->temporal_id_nesting);
}

}  // namespace
}  // namespace pontra::mp4
