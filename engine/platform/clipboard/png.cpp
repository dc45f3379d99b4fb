// PNG for clipboard pictures: decoding any PNG to 8-bit RGBA with limits checked before any pixel buffer, and a
// fast 8-bit RGBA encoder.

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "engine/platform/clipboard/clipboard.hpp"

namespace pontra::platform::clipboard {
namespace {

struct ReadSource {
  std::span<const std::uint8_t> data;
  std::size_t offset = 0;
};

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<ReadSource*>(png_get_io_ptr(png));
  if (source->data.size() - source->offset < length) png_error(png, "truncated");
  std::memcpy(out, source->data.data() + source->offset, length);
  source->offset += length;
}

void write_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void flush_nothing(png_structp) {}

// Errors end the decoding (back to its setjmp) and warnings are not failures; neither is printed.
[[noreturn]] void quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void ignore_warning(png_structp, png_const_charp) {}

// The largest ancillary chunk (text, profiles) the decoder will hold.
constexpr png_alloc_size_t kChunkLimit = png_alloc_size_t{8} << 20;

}  // namespace

std::optional<Picture> decode_png(std::span<const std::uint8_t> data) {
  if (data.size() < 8 || png_sig_cmp(data.data(), 0, 8) != 0) return std::nullopt;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, ignore_warning);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::nullopt;
  }
  ReadSource source{data};
  Picture picture;
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::nullopt;
  }
  png_set_read_fn(png, &source, read_bytes);
  // Checked by libpng as it reads IHDR, before any row buffer exists.
  png_set_user_limits(png, kPngMaxSide, kPngMaxSide);
  png_set_chunk_malloc_max(png, kChunkLimit);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (width == 0 || height == 0 || std::uint64_t{width} * height > kPngMaxPixels) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::nullopt;
  }
  // Samples reduced to 8 bits, palettes and low bit depths expanded, alpha added when missing, grey widened.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  if (png_get_channels(png, info) != 4 || png_get_bit_depth(png, info) != 8 || row_bytes != std::size_t{width} * 4) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::nullopt;
  }
  picture.width = width;
  picture.height = height;
  picture.rgba.resize(row_bytes * height);
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = picture.rgba.data() + row_bytes * y;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return picture;
}

std::optional<std::vector<std::uint8_t>> encode_png(const Picture& picture) {
  if (picture.width == 0 || picture.height == 0 || picture.width > PNG_USER_WIDTH_MAX ||
      picture.rgba.size() != std::size_t{picture.width} * picture.height * 4) {
    return std::nullopt;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, ignore_warning);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  std::vector<png_bytep> rows(picture.height);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::nullopt;
  }
  png_set_write_fn(png, &out, write_bytes, flush_nothing);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, picture.width, picture.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t stride = std::size_t{picture.width} * 4;
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    rows[y] = const_cast<png_bytep>(picture.rgba.data() + stride * y);
  }
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace pontra::platform::clipboard
