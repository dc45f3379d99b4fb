#include "engine/capture/i420.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/capture/frame.hpp"

namespace pontra::capture {
namespace {

struct Pixel {
  std::uint8_t r, g, b;
};

// A width × height B, G, R, X picture with `pad` spare bytes after every row.
struct Picture {
  std::vector<std::uint8_t> bytes;
  std::size_t stride, width, height;

  Picture(std::size_t w, std::size_t h, std::size_t pad = 0)
      : bytes((4 * w + pad) * h), stride(4 * w + pad), width(w), height(h) {}
  void set(std::size_t x, std::size_t y, Pixel p, std::uint8_t filler = 0) {
    std::uint8_t* q = bytes.data() + y * stride + 4 * x;
    q[0] = p.b;
    q[1] = p.g;
    q[2] = p.r;
    q[3] = filler;
  }
  BgrxImage image() const { return {bytes, stride, width, height}; }
};

std::vector<I420Isa> isas() {
  std::vector<I420Isa> out;
  for (I420Isa isa : {I420Isa::portable, I420Isa::sse2, I420Isa::avx2}) {
    if (i420_isa_supported(isa)) out.push_back(isa);
  }
  return out;
}

// Every path must give the same bytes as the plain version; the cases below check the plain version itself.
std::vector<std::uint8_t> convert(const Picture& p, std::size_t dw, std::size_t dh) {
  const I420Frame ref = video_to_i420_reference(p.image(), dw, dh);
  EXPECT_EQ(ref.width, dw);
  EXPECT_EQ(ref.height, dh);
  for (I420Isa isa : isas()) {
    EXPECT_EQ(video_to_i420_using(isa, p.image(), dw, dh).data, ref.data) << "isa " << static_cast<int>(isa);
  }
  return ref.data;
}

TEST(I420, UniformBlocksGiveTheWorkedValues) {
  struct Case {
    Pixel in;
    std::uint8_t y, u, v;
  };
  const Case cases[] = {
      {{0, 0, 0}, 16, 128, 128},   {{255, 255, 255}, 235, 128, 128}, {{128, 128, 128}, 126, 128, 128},
      {{255, 0, 0}, 63, 102, 240}, {{0, 255, 0}, 172, 42, 26},       {{0, 0, 255}, 32, 240, 118},
  };
  for (const Case& c : cases) {
    // 40 × 2 reaches the vector kernels as well as the tail loop.
    Picture p(40, 2);
    for (std::size_t y = 0; y < 2; ++y)
      for (std::size_t x = 0; x < 40; ++x) p.set(x, y, c.in, 0xAB);
    const auto data = convert(p, 40, 2);
    ASSERT_EQ(data.size(), 120u);
    for (std::size_t i = 0; i < 80; ++i)
      ASSERT_EQ(data[i], c.y) << int(c.in.r) << "," << int(c.in.g) << "," << int(c.in.b);
    for (std::size_t i = 80; i < 100; ++i) ASSERT_EQ(data[i], c.u);
    for (std::size_t i = 100; i < 120; ++i) ASSERT_EQ(data[i], c.v);
  }
}

TEST(I420, SameSizeChromaIsTheTruncatedBlockAverage) {
  // Each pixel keeps its own luma; the chroma is that of the truncated block averages R' = 7/4 = 1, G' = 1 and
  // B' = 256/4 = 64.
  Picture p(2, 2);
  p.set(0, 0, {0, 0, 0});
  p.set(1, 0, {1, 1, 255});
  p.set(0, 1, {3, 3, 1});
  p.set(1, 1, {3, 3, 0});
  const auto data = convert(p, 2, 2);
  EXPECT_EQ(data[0], 16);
  EXPECT_EQ(data[1], ((47 + 157 + 16 * 255 + 128) >> 8) + 16);
  EXPECT_EQ(data[4], ((-26 - 86 + 112 * 64 + 128) >> 8) + 128);
  EXPECT_EQ(data[5], ((112 - 102 - 10 * 64 + 128) >> 8) + 128);
}

TEST(I420, ScalingBoxes) {
  // Halving: each destination pixel is the truncated average of one 2 × 2 source block.
  Picture half(8, 8);
  for (std::size_t y = 0; y < 8; ++y)
    for (std::size_t x = 0; x < 8; ++x)
      half.set(
          x, y,
          {static_cast<std::uint8_t>(x * 30 + y), static_cast<std::uint8_t>(y * 31), static_cast<std::uint8_t>(x + y)});
  auto data = convert(half, 4, 4);
  ASSERT_EQ(data.size(), 24u);
  // Block (0,0): R 0,30,1,31 → 15; G 0,0,31,31 → 15; B 0,1,1,2 → 1.
  EXPECT_EQ(data[0], ((47 * 15 + 157 * 15 + 16 * 1 + 128) >> 8) + 16);

  // Three columns onto two: column 0 is source column 0, column 1 averages source columns 1 and 2.
  Picture three(3, 1);
  three.set(0, 0, {200, 200, 200});
  three.set(1, 0, {0, 0, 0});
  three.set(2, 0, {255, 255, 255});
  data = convert(three, 2, 1);
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0], ((220 * 200 + 128) >> 8) + 16);
  EXPECT_EQ(data[1], ((220 * 127 + 128) >> 8) + 16);
  EXPECT_EQ(data[2], 0);  // one row: no chroma, the byte stays zero

  // Scaling up repeats each source pixel over a 2 × 2 destination block, chroma included.
  Picture up(2, 2);
  const Pixel colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {128, 128, 128}};
  for (std::size_t i = 0; i < 4; ++i) up.set(i % 2, i / 2, colours[i]);
  data = convert(up, 4, 4);
  const std::uint8_t luma[4] = {63, 172, 32, 126};
  const std::uint8_t u[4] = {102, 42, 240, 128};
  const std::uint8_t v[4] = {240, 26, 118, 128};
  for (std::size_t y = 0; y < 4; ++y)
    for (std::size_t x = 0; x < 4; ++x) EXPECT_EQ(data[y * 4 + x], luma[(y / 2) * 2 + x / 2]) << x << "," << y;
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(data[16 + i], u[i]);
    EXPECT_EQ(data[20 + i], v[i]);
  }
}

TEST(I420, OddDestinationLeavesLastRowAndColumnWithoutChroma) {
  Picture p(3, 3);
  for (std::size_t y = 0; y < 3; ++y)
    for (std::size_t x = 0; x < 3; ++x) p.set(x, y, x == 2 || y == 2 ? Pixel{255, 0, 0} : Pixel{0, 0, 255});
  const auto data = convert(p, 3, 3);
  ASSERT_EQ(data.size(), 13u);
  EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.begin() + 9),
            (std::vector<std::uint8_t>{32, 32, 63, 32, 32, 63, 63, 63, 63}));
  EXPECT_EQ(data[9], 240);  // U and V of the blue 2 × 2 block only
  EXPECT_EQ(data[10], 118);
  EXPECT_EQ(data[11], 0);
  EXPECT_EQ(data[12], 0);
}

TEST(I420, FillerBytesAndRowPaddingAreIgnored) {
  std::mt19937 rng(7);
  Picture a(37, 9, 12), b(37, 9, 0);
  for (std::size_t y = 0; y < 9; ++y)
    for (std::size_t x = 0; x < 37; ++x) {
      const Pixel px{static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                     static_cast<std::uint8_t>(rng())};
      a.set(x, y, px, static_cast<std::uint8_t>(rng()));
      b.set(x, y, px, 0);
    }
  for (std::size_t y = 0; y < 9; ++y)
    for (std::size_t i = 0; i < 12; ++i) a.bytes[y * a.stride + 4 * 37 + i] = static_cast<std::uint8_t>(rng());
  for (auto [dw, dh] : {std::pair<std::size_t, std::size_t>{37, 9}, {18, 4}, {50, 20}}) {
    EXPECT_EQ(convert(a, dw, dh), convert(b, dw, dh)) << dw << "x" << dh;
  }
}

TEST(I420, FastPathsMatchTheReferenceOnRandomPictures) {
  std::mt19937 rng(20240611);
  auto pick = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); };
  for (int round = 0; round < 400; ++round) {
    const std::size_t sw = pick(1, 130), sh = pick(1, 40);
    std::size_t dw = sw, dh = sh;
    switch (round % 4) {
      case 0:  // same size, where the vector kernels run
        break;
      case 1:  // common ratios
        dw = std::max<std::size_t>(1, sw * 2 / 3);
        dh = std::max<std::size_t>(1, sh / 2);
        break;
      default:  // anything, up or down
        dw = pick(1, 160);
        dh = pick(1, 50);
    }
    Picture p(sw, sh, pick(0, 3) * 4 + pick(0, 3));
    for (auto& byte : p.bytes) byte = static_cast<std::uint8_t>(rng());
    const I420Frame ref = video_to_i420_reference(p.image(), dw, dh);
    for (I420Isa isa : isas()) {
      ASSERT_EQ(video_to_i420_using(isa, p.image(), dw, dh).data, ref.data)
          << sw << "x" << sh << " (stride " << p.stride << ") to " << dw << "x" << dh << ", isa "
          << static_cast<int>(isa);
    }
  }
}

TEST(I420, LargeBoxesDivideExactly) {
  // Boxes of more than 65 792 source pixels are divided as integers, smaller ones in floating point, those of at
  // most 4096 by multiplying; all must truncate as the reference does. Values near 255 give quotients just below
  // whole numbers.
  Picture p(300, 240);
  std::mt19937 rng(3);
  for (auto& byte : p.bytes) byte = static_cast<std::uint8_t>(250 + rng() % 6);
  for (auto [dw, dh] : {std::pair<std::size_t, std::size_t>{1, 1},
                        {2, 1},
                        {1, 2},
                        {3, 3},
                        {2, 2},
                        {4, 4},
                        {5, 4},
                        {20, 16},
                        {100, 80}}) {
    EXPECT_EQ(video_to_i420(p.image(), dw, dh).data, video_to_i420_reference(p.image(), dw, dh).data)
        << dw << "x" << dh;
  }
}

TEST(I420, IncompleteSourceIsNotRead) {
  Picture p(4, 4);
  struct Case {
    std::string what;
    BgrxImage image;
  };
  const Case cases[] = {
      {"empty", {p.bytes, 16, 0, 4}},
      {"short buffer", {std::span<const std::uint8_t>(p.bytes).first(p.bytes.size() - 1), 16, 4, 4}},
      {"stride below the row", {p.bytes, 12, 4, 4}},
  };
  for (const Case& c : cases) {
    const I420Frame f = video_to_i420(c.image, 4, 4);
    EXPECT_EQ(f.data, std::vector<std::uint8_t>(24, 0)) << c.what;
    EXPECT_EQ(video_to_i420_reference(c.image, 4, 4).data, f.data) << c.what;
  }
  // The last row may end at its last pixel, without the stride's padding.
  Picture padded(4, 2, 8);
  const BgrxImage tight{std::span<const std::uint8_t>(padded.bytes).first(padded.stride + 16), padded.stride, 4, 2};
  EXPECT_EQ(video_to_i420(tight, 4, 2).data[0], 16);
}

TEST(FrameSignature, TakesEveryEighthPixelOfEveryEighthRow) {
  struct Case {
    std::size_t w, h;
    std::vector<std::size_t> picks;  // byte offsets in the luma plane
  };
  const Case cases[] = {
      {9, 9, {0, 8, 72, 80}},
      {16, 16, {0, 8, 128, 136}},
      {17, 1, {0, 8, 16}},
      {1, 1, {0}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> luma(c.w * c.h);
    for (std::size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::vector<std::uint8_t> expected;
    for (std::size_t i : c.picks) expected.push_back(luma[i]);
    EXPECT_EQ(frame_signature(luma, c.w, c.h), expected) << c.w << "x" << c.h;
  }
  const std::vector<std::uint8_t> short_buffer(80);
  EXPECT_TRUE(frame_signature(short_buffer, 9, 9).empty());
}

TEST(CaptureHandle, StopsOnceWhenDroppedAndReportsTheErrorSlot) {
  auto errors = std::make_shared<ErrorSlot>();
  int stops = 0;
  {
    CaptureHandle handle(errors, [&] { ++stops; });
    EXPECT_EQ(handle.last_error(), std::nullopt);
    errors->set("X11: blad");
    EXPECT_EQ(handle.last_error(), "X11: blad");
    CaptureHandle moved(std::move(handle));
    EXPECT_EQ(stops, 0);
  }
  EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace pontra::capture
