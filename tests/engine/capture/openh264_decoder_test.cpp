// The OpenH264 decoder over Debian's library: what our encoder produced comes back at its size and close to the
// source; parameter sets alone give no picture; a stream that starts without them is an error.

#include "engine/capture/openh264_decoder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/capture/encoder.hpp"
#include "engine/capture/h264_parse.hpp"
#include "h264lib_test_support.hpp"

namespace pontra::capture {
namespace {

LibrarySource debian_library(H264Lib& lib) {
  return [&lib] { return lib.open(PONTRA_TEST_OPENH264_SO, sha256_hex(test::system_library())); };
}

// A picture with a horizontal luma ramp that moves by `shift`, and flat chroma.
I420Frame ramp(std::size_t w, std::size_t h, std::size_t shift) {
  I420Frame f{std::vector<std::uint8_t>(w * h * 3 / 2, 128), w, h, {}};
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) f.data[y * w + x] = static_cast<std::uint8_t>(16 + ((x + shift) * 3) % 200);
  return f;
}

double luma_error(const I420Frame& src, const DecodedPicture& pic) {
  double sum = 0;
  for (std::size_t y = 0; y < src.height; ++y)
    for (std::size_t x = 0; x < src.width; ++x)
      sum += std::abs(int(src.data[y * src.width + x]) - int(pic.y[y * pic.y_stride + x]));
  return sum / static_cast<double>(src.width * src.height);
}

class OpenH264DecoderTest : public ::testing::Test {
 protected:
  std::vector<EncodedFrame> encode(std::size_t w, std::size_t h, int count) {
    auto enc = openh264_encoder_new({w, h, 1'000'000, 30, CodecProfile::H264ConstrainedBaseline}, 40,
                                    debian_library(lib));
    EXPECT_TRUE(enc) << enc.error().message;
    std::vector<EncodedFrame> out;
    for (int i = 0; enc && i < count; ++i) {
      auto f = enc->encode(ramp(w, h, static_cast<std::size_t>(i) * 4), i == 0);
      EXPECT_TRUE(f) << f.error().message;
      if (f) out.push_back(std::move(*f));
    }
    return out;
  }
  std::unique_ptr<OpenH264Decoder> decoder() {
    auto library = debian_library(lib)();
    EXPECT_TRUE(library.has_value());
    if (!library) return nullptr;
    auto d = OpenH264Decoder::create(std::move(*library));
    EXPECT_TRUE(d) << d.error().message;
    return d ? std::move(*d) : nullptr;
  }

  H264Lib lib;
};

TEST_F(OpenH264DecoderTest, DecodesEachAccessUnitAtItsSizeCloseToTheSource) {
  constexpr std::size_t w = 160, h = 96;
  const auto units = encode(w, h, 4);
  ASSERT_EQ(units.size(), 4u);
  auto dec = decoder();
  ASSERT_TRUE(dec);
  for (std::size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE(i);
    auto pic = dec->decode(units[i].bytes);
    ASSERT_TRUE(pic) << pic.error().message;
    ASSERT_TRUE(pic->has_value()) << "no delay: every unit gives its picture";
    const DecodedPicture& p = **pic;
    EXPECT_EQ(p.width, w);
    EXPECT_EQ(p.height, h);
    EXPECT_GE(p.y_stride, w);
    EXPECT_GE(p.uv_stride, w / 2);
    EXPECT_LT(luma_error(ramp(w, h, i * 4), p), 4.0);
  }
}

TEST_F(OpenH264DecoderTest, ParameterSetsAloneGiveNoPictureAndASliceWithoutThemFails) {
  const auto units = encode(64, 64, 2);
  ASSERT_EQ(units.size(), 2u);
  // The key unit split into its SPS and PPS, and its slice.
  std::vector<std::uint8_t> sets, slice;
  for (const auto nal : h264_split_nals(units[0].bytes)) {
    const int type = nal[0] & 0x1f;
    auto& into = type == 7 || type == 8 ? sets : slice;
    const std::uint8_t start[] = {0, 0, 0, 1};
    into.insert(into.end(), start, start + 4);
    into.insert(into.end(), nal.begin(), nal.end());
  }
  ASSERT_FALSE(sets.empty());
  auto dec = decoder();
  ASSERT_TRUE(dec);
  auto none = dec->decode(sets);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->has_value());

  auto fresh = decoder();
  ASSERT_TRUE(fresh);
  auto failed = fresh->decode(slice);
  ASSERT_FALSE(failed) << "a slice with no parameter sets";
  EXPECT_NE(failed.error().message.find("DecodeFrameNoDelay"), std::string::npos) << failed.error().message;
}

TEST(OpenH264Decoder, AnUnknownGenerationIsRefused) {
  static const auto version_ex = +[](openh264::Version* v) { *v = {3, 0, 0, 0}; };
  OpenH264Library::Slots slots;
  for (auto& s : slots) s = std::string("missing");
  slots[static_cast<std::size_t>(OpenH264Entry::codec_version_ex)] = reinterpret_cast<void*>(version_ex);
  auto d = OpenH264Decoder::create(OpenH264Library::from_entries(std::move(slots)));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "OpenH264 3.0.0: nieznany uklad struktur biblioteki");
}

}  // namespace
}  // namespace pontra::capture
