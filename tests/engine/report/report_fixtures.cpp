#include "report_fixtures.hpp"

#include <cairo.h>
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <vector>

#include "crypto/encoding.hpp"

namespace pontra::report::test {
namespace {

void paint(unsigned char* px, int stride, int w, int h) {
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = px + y * stride + x * 4;
      const bool band = std::abs(x * h - y * w) < w * h / 8;
      p[0] = band ? 140 : 235;
      p[1] = band ? 60 : 225;
      p[2] = band ? 30 : 215;
      p[3] = 255;
    }
  }
}

}  // namespace

std::string png_file(int w, int h) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_surface_flush(s);
  paint(cairo_image_surface_get_data(s), cairo_image_surface_get_stride(s), w, h);
  cairo_surface_mark_dirty(s);
  std::string out;
  cairo_surface_write_to_png_stream(
      s,
      [](void* c, const unsigned char* d, unsigned n) {
        static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(d), n);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(s);
  return out;
}

std::string jpeg_file(int w, int h) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 4);
  paint(px.data(), w * 4, w, h);
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buf, &size);
  info.image_width = static_cast<JDIMENSION>(w);
  info.image_height = static_cast<JDIMENSION>(h);
  info.input_components = 4;
  info.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 85, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = px.data() + static_cast<std::size_t>(info.next_scanline) * w * 4;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string out(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  return out;
}

std::string base64(const std::string& bytes) { return crypto::base64_padded_encode(crypto::as_bytes(bytes)); }

ReportFonts dejavu() {
  auto fonts = load_report_fonts("en");
  EXPECT_TRUE(fonts.has_value()) << "the DejaVu fonts are missing";
  return fonts ? *fonts : ReportFonts{};
}

}  // namespace pontra::report::test
