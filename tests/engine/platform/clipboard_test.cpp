// Clipboard PNG decoding and encoding, and the file-list forms.

#include "engine/platform/clipboard/clipboard.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace pontra::platform::clipboard {
namespace {

void append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// A PNG of any colour type and depth; `rows` are the packed sample bytes, top to bottom.
std::vector<std::uint8_t> make_png(int color_type, int depth, std::uint32_t width,
                                   const std::vector<std::vector<std::uint8_t>>& rows,
                                   const std::vector<png_color>& palette = {}, const std::vector<png_byte>& trns = {}) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, append, nullptr);
  png_set_IHDR(png, info, width, static_cast<png_uint_32>(rows.size()), depth, color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  if (!trns.empty()) png_set_tRNS(png, info, trns.data(), static_cast<int>(trns.size()), nullptr);
  png_write_info(png, info);
  for (const auto& row : rows) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

void chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
  auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  be32(static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  be32(static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// A PNG whose IHDR declares `width` × `height` RGBA pixels, with a tiny deflate stream of zero bytes behind it.
std::vector<std::uint8_t> declared(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> ihdr;
  for (const std::uint32_t v : {width, height}) {
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
  }
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk(out, "IHDR", ihdr);
  std::vector<std::uint8_t> zeros(4096, 0);
  std::vector<std::uint8_t> packed(compressBound(zeros.size()));
  uLongf size = packed.size();
  compress2(packed.data(), &size, zeros.data(), zeros.size(), 9);
  packed.resize(size);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", {});
  return out;
}

struct DecodeCase {
  const char* name;
  std::vector<std::uint8_t> png;
  Picture expected;
};

TEST(ClipboardPng, EveryColourTypeDecodesToRgba) {
  const std::vector<DecodeCase> cases = {
      {"grey 8", make_png(PNG_COLOR_TYPE_GRAY, 8, 2, {{0, 200}}), {2, 1, {0, 0, 0, 255, 200, 200, 200, 255}}},
      {"grey 1", make_png(PNG_COLOR_TYPE_GRAY, 1, 2, {{0x80}}), {2, 1, {255, 255, 255, 255, 0, 0, 0, 255}}},
      {"grey alpha", make_png(PNG_COLOR_TYPE_GRAY_ALPHA, 8, 1, {{90, 30}}), {1, 1, {90, 90, 90, 30}}},
      {"rgb 16",
       make_png(PNG_COLOR_TYPE_RGB, 16, 1, {{0x12, 0x34, 0xab, 0xcd, 0xff, 0xff}}),
       {1, 1, {0x12, 0xab, 0xff, 255}}},
      {"rgba 16", make_png(PNG_COLOR_TYPE_RGBA, 16, 1, {{1, 0, 2, 0, 3, 0, 4, 0}}), {1, 1, {1, 2, 3, 4}}},
      {"palette",
       make_png(PNG_COLOR_TYPE_PALETTE, 8, 2, {{1, 0}}, {{10, 20, 30}, {40, 50, 60}}),
       {2, 1, {40, 50, 60, 255, 10, 20, 30, 255}}},
      {"palette 4 with tRNS",
       make_png(PNG_COLOR_TYPE_PALETTE, 4, 2, {{0x01}}, {{10, 20, 30}, {40, 50, 60}}, {7}),
       {2, 1, {10, 20, 30, 7, 40, 50, 60, 255}}},
  };
  for (const auto& c : cases) {
    auto picture = decode_png(c.png);
    ASSERT_TRUE(picture) << c.name;
    EXPECT_EQ(*picture, c.expected) << c.name;
  }
}

TEST(ClipboardPng, EncodedPicturesDecodeToTheSamePixels) {
  Picture picture{3, 2, {}};
  for (int i = 0; i < 24; ++i) picture.rgba.push_back(static_cast<std::uint8_t>(i * 11));
  const auto png = encode_png(picture);
  ASSERT_TRUE(png);
  EXPECT_EQ(decode_png(*png), picture);
  EXPECT_FALSE(encode_png(Picture{3, 2, std::vector<std::uint8_t>(23)}));
  EXPECT_FALSE(encode_png(Picture{0, 0, {}}));
}

TEST(ClipboardPng, HugeOrBrokenPngsAreRefused) {
  EXPECT_FALSE(decode_png(declared(100000, 100000)));
  EXPECT_FALSE(decode_png(declared(kPngMaxSide + 1, 1)));
  EXPECT_FALSE(decode_png(declared(kPngMaxSide, kPngMaxPixels / kPngMaxSide + 1)));  // each side allowed
  EXPECT_FALSE(decode_png(declared(64, 64)));                                        // too few rows in the data
  auto good = make_png(PNG_COLOR_TYPE_GRAY, 8, 2, {{0, 200}});
  good.resize(good.size() - 20);
  EXPECT_FALSE(decode_png(good));
  EXPECT_FALSE(decode_png(std::vector<std::uint8_t>{'n', 'o', 't', ' ', 'p', 'n', 'g', '!', 0}));
  EXPECT_FALSE(decode_png({}));
}

TEST(ClipboardFiles, UrisOfPaths) {
  EXPECT_EQ(file_uri("/tmp/a b/100%/ü~-._"), "file:///tmp/a%20b/100%25/%C3%BC~-._");
  EXPECT_EQ(uri_list_text({"/a", "/b c"}), "file:///a\r\nfile:///b%20c\r\n");
  EXPECT_EQ(gnome_copied_files_text({"/a", "/b"}), "copy\nfile:///a\nfile:///b");
  EXPECT_EQ(parse_uri_list("# c\r\nfile:///a\r\n\r\nfile:///b"), (std::vector<std::string>{"file:///a", "file:///b"}));
  EXPECT_EQ(parse_gnome_copied_files("cut\nfile:///a\n"), (std::vector<std::string>{"file:///a"}));
}

TEST(ClipboardFiles, EntriesToPaths) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"file://localhost/tmp/x/", "/tmp/x"},
      {"file:///tmp/%41%c3%bc", "/tmp/Aü"},
      {"file:///tmp/%4", "/tmp/%4"},
      {"file:///tmp/%zz", "/tmp/%zz"},
      {"file:///tmp/%FF", "/tmp/\xEF\xBF\xBD"},
      {"file:///", ""},
      {"file://", ""},
      {"file:/", "file:/"},
      {"/plain/path/", "/plain/path/"},
      {"smb://host/share", "smb://host/share"},
  };
  for (const auto& [entry, path] : cases) EXPECT_EQ(entry_to_path(entry).string(), path) << entry;
  EXPECT_EQ(absolute_paths({"file:///a", "relative", "file://localhost/b/", "file:///"}),
            (std::vector<std::filesystem::path>{"/a", "/b"}));
}

}  // namespace
}  // namespace pontra::platform::clipboard
