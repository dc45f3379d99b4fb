// Files written by the libraries the project links (libpng, libjpeg-turbo, cairo's PDF surface, libarchive), judged
// whole and damaged.

#include <archive.h>
#include <archive_entry.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <gtest/gtest.h>
#include <png.h>
#include <stdio.h>
// jpeglib.h needs stdio first.
#include <jpeglib.h>

#include "travok_formats.hpp"

namespace pontra::test {
namespace {

std::vector<unsigned char> rgb_pixels(int w, int h) {
  std::vector<unsigned char> px(std::size_t(w) * h * 3);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>((i * 37) ^ (i >> 5));
  return px;
}

bool write_png(const std::filesystem::path& path, int w, int h, bool interlaced) {
  FILE* fp = std::fopen(path.c_str(), "wb");
  if (!fp) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  const auto px = rgb_pixels(w, h);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(fp);
    return false;
  }
  png_init_io(png, fp);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_bytep> rows(h);
  for (int y = 0; y < h; ++y) rows[y] = const_cast<png_bytep>(px.data() + std::size_t(y) * w * 3);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(fp) == 0;
}

std::string write_jpeg(int w, int h) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 85, TRUE);
  jpeg_start_compress(&c, TRUE);
  const auto px = rgb_pixels(w, h);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(px.data() + std::size_t(c.next_scanline) * w * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string bytes(reinterpret_cast<char*>(out), size);
  std::free(out);
  return bytes;
}

bool write_archive(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& files) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) return false;
  for (const auto& [name, data] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, la_int64_t(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return true;
}

TEST(TravokRealFiles, PngFromLibpng) {
  TravokFiles files;
  for (bool interlaced : {false, true}) {
    const auto p = files.path(interlaced ? "adam7.png" : "plain.png");
    ASSERT_TRUE(write_png(p, 97, 61, interlaced));
    EXPECT_EQ(files.judge_path(p, false), "clean");
    EXPECT_EQ(files.judge_path(p, true), "clean") << interlaced;
  }
  // Damage the pixel data behind the zlib header and give the chunk a fitting CRC: only the decode sees it.
  std::string bytes = slurp(files.path("plain.png"));
  const auto idat = bytes.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  const std::uint32_t len = std::uint32_t(std::uint8_t(bytes[idat - 4])) << 24 |
                            std::uint32_t(std::uint8_t(bytes[idat - 3])) << 16 |
                            std::uint32_t(std::uint8_t(bytes[idat - 2])) << 8 | std::uint8_t(bytes[idat - 1]);
  ASSERT_GT(len, 40u);
  for (std::size_t i = idat + 4 + 2; i < idat + 4 + 2 + 16; ++i) bytes[i] = '\xFF';
  bytes.replace(idat + 4 + len, 4, be32(test_crc32(std::string_view(bytes).substr(idat, 4 + len))));
  EXPECT_EQ(files.judge("damaged.png", bytes, false), "clean");
  EXPECT_EQ(files.judge("damaged.png", bytes, true), "bad_image_data");
  bytes[idat + 10] ^= 1;  // now the CRC no longer fits
  EXPECT_EQ(files.judge("flipped.png", bytes, false), "bad_checksum");
}

TEST(TravokRealFiles, JpegFromLibjpegTurbo) {
  TravokFiles files;
  const std::string jpg = write_jpeg(120, 80);
  EXPECT_EQ(files.judge("photo.jpg", jpg, false), "clean");
  EXPECT_EQ(files.judge("photo.jpg", jpg, true), "clean");
  EXPECT_EQ(files.judge("cut.jpg", jpg.substr(0, jpg.size() * 2 / 3), false), "truncated");
  EXPECT_EQ(files.judge("cut.jpg", jpg.substr(0, jpg.size() * 2 / 3), true), "truncated");
}

TEST(TravokRealFiles, PdfFromCairo) {
  TravokFiles files;
  const auto p = files.path("report.pdf");
  cairo_surface_t* s = cairo_pdf_surface_create(p.c_str(), 595, 842);
  cairo_t* cr = cairo_create(s);
  // Shapes only: text would load the system's fonts, which keep memory the leak checker reports.
  cairo_set_source_rgb(cr, 0.2, 0.4, 0.6);
  cairo_arc(cr, 300, 400, 120, 0, 6.28);
  cairo_stroke(cr);
  cairo_rectangle(cr, 40, 100, 200, 80);
  cairo_fill(cr);
  cairo_show_page(cr);
  cairo_rectangle(cr, 10, 10, 50, 50);
  cairo_fill(cr);
  cairo_show_page(cr);
  cairo_destroy(cr);
  cairo_surface_finish(s);
  ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(s);
  EXPECT_EQ(files.judge_path(p, false), "clean");
  EXPECT_EQ(files.judge_path(p, true), "clean");
  const std::string bytes = slurp(p);
  const auto cut = bytes.rfind(" obj");
  ASSERT_NE(cut, std::string::npos);
  EXPECT_EQ(files.judge("cut.pdf", bytes.substr(0, cut + 10), false), "no_eof");
}

TEST(TravokRealFiles, ZipAndDocxFromLibarchive) {
  TravokFiles files;
  const auto noise = rgb_pixels(300, 200);  // barely compressible, so a flipped byte lands in the data
  std::string text(noise.begin(), noise.end());
  ASSERT_TRUE(write_archive(files.path("a.zip"), {{"notes.txt", text}, {"sub/b.txt", "short"}}));
  EXPECT_EQ(files.judge_path(files.path("a.zip"), true), "clean");
  ASSERT_TRUE(write_archive(files.path("a.docx"), {{"[Content_Types].xml", "<Types/>"},
                                                   {"_rels/.rels", "<Relationships/>"},
                                                   {"word/document.xml", "<w:document>" + text + "</w:document>"}}));
  EXPECT_EQ(files.judge_path(files.path("a.docx"), true), "clean");
  ASSERT_TRUE(write_archive(files.path("plain.docx"), {{"notes.txt", text}}));
  EXPECT_EQ(files.judge_path(files.path("plain.docx"), false), "not_office_document");
  const std::string zip_bytes = slurp(files.path("a.zip"));
  EXPECT_EQ(files.judge("cut.zip", zip_bytes.substr(0, zip_bytes.size() - 30)), "no_end_of_directory");
  // A flipped byte of the compressed text: the entry no longer decodes to its CRC.
  std::string damaged = zip_bytes;
  damaged[30 + 9 + 2000] ^= 0x55;
  EXPECT_EQ(files.judge("damaged.zip", damaged, false), "clean");
  EXPECT_EQ(files.judge("damaged.zip", damaged, true), "bad_checksum");
}

}  // namespace
}  // namespace pontra::test
