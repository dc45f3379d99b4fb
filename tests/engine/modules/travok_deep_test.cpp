// The deep checks on fixtures built here, one table per format family.

#include <gtest/gtest.h>

#include "travok_formats.hpp"

namespace pontra::test {
namespace {

using namespace std::string_literals;

struct DeepCase {
  const char* what;
  const char* name;
  std::string bytes;
  const char* want;
};

void expect_deep(const std::vector<DeepCase>& cases) {
  TravokFiles files;
  for (const auto& c : cases) EXPECT_EQ(files.deep_only(c.name, c.bytes), c.want) << c.what;
}

ZipEntry entry(std::string name, std::string data, bool deflated = true) {
  return ZipEntry(std::move(name), std::move(data), deflated);
}

TEST(TravokDeep, ZipEntries) {
  auto wrong_crc = entry("a.txt", "hello world");
  wrong_crc.crc = 1234;
  auto bomb = entry("bomb", std::string(4'000'000, 'a'));
  bomb.usize = 1000;
  auto short_decl = entry("s", "hello world");
  short_decl.usize = 20;
  auto encrypted = entry("e", "secret");
  encrypted.flags = 1;
  encrypted.crc = 1;
  auto bzip2 = entry("b", "data", false);
  bzip2.method = 12;
  bzip2.crc = 1;
  auto zip64 = entry("z", "data");
  zip64.csize = 0xFFFFFFFF;
  auto stored_bad = entry("st", "stored bytes", false);
  stored_bad.crc = 5;
  const std::string good = zip({entry("a.txt", "hello world"), entry("b.bin", std::string(300'000, 'b'), false)});
  // A local header in the archive's last 29 bytes: the entry's offset points at the end record.
  auto late_at = entry("late", "x");
  late_at.local = std::uint32_t(zip({late_at}).size() - 20);
  // Data that runs past the end of the file.
  auto long_data = entry("long", "data");
  long_data.csize = 5000;
  expect_deep({
      {"clean archive", "a.zip", good, "clean"},
      {"wrong crc", "a.zip", zip({wrong_crc}), "bad_checksum"},
      {"stored wrong crc", "a.zip", zip({stored_bad}), "bad_checksum"},
      {"bomb past its declared size", "a.zip", zip({bomb}), "bad_checksum"},
      {"fewer bytes than declared", "a.zip", zip({short_decl}), "bad_checksum"},
      {"encrypted, bzip2 and zip64 entries skipped", "a.zip", zip({encrypted, bzip2, zip64}), "clean"},
      {"local header in the last 29 bytes", "a.zip", zip({late_at}), "bad_local_header"},
      {"data past the end", "a.zip", zip({long_data}), "truncated"},
      {"not deflate data", "a.zip", zip({[] {
         auto e = entry("n", "zz", false);
         e.method = 8;
         return e;
       }()}),
       "bad_checksum"},
      {"encrypted docx", "a.docx", sized(kOleSignature, 600), "clean"},
      {"directory damage is the quick check's", "a.zip", fill(100, 'x'), "clean"},
      {"self-extracting", "a.zip", zip({entry("a", "abc")}, fill(5000, 'M')), "clean"},
  });
}

TEST(TravokDeep, ZipEntryOfOneGibibyteIsStreamed) {
  // 1 GiB of zeros deflates to about 1 MiB; the check streams it in blocks.
  TravokFiles files;
  const std::uint64_t size = 1ull << 30;
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string in(1 << 20, '\0'), compressed, out(1 << 20, '\0');
  std::uint32_t crc = std::uint32_t(crc32(0, nullptr, 0));
  for (std::uint64_t done = 0; done < size; done += in.size()) {
    crc = std::uint32_t(crc32(crc, reinterpret_cast<const Bytef*>(in.data()), uInt(in.size())));
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    const int flush = done + in.size() == size ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = uInt(out.size());
      deflate(&z, flush);
      compressed.append(out.data(), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  std::string name = "big.bin";
  std::string local = "PK\x03\x04" + le16(20) + le16(0) + le16(8) + le32(0) + le32(crc) +
                      le32(std::uint32_t(compressed.size())) + le32(0xFFFFFFFE) + le16(7) + le16(0) + name;
  std::string dir = "PK\x01\x02" + le16(20) + le16(20) + le16(0) + le16(8) + le32(0) + le32(crc) +
                    le32(std::uint32_t(compressed.size())) + le32(0xFFFFFFFE) + le16(7) + fill(12) + le32(0) + name;
  const std::string body = local + compressed;
  const std::string archive = body + dir + "PK\x05\x06" + fill(4) + le16(1) + le16(1) +
                              le32(std::uint32_t(dir.size())) + le32(std::uint32_t(body.size())) + le16(0);
  // Declared as 2^32 - 2 bytes, it decodes to fewer: the totals differ at the end.
  EXPECT_EQ(files.deep_only("big.zip", archive), "bad_checksum");
  // With the true size declared the entry is clean.
  std::string fixed = archive;
  const std::string size_bytes = le32(std::uint32_t(size));
  fixed.replace(22, 4, size_bytes);
  fixed.replace(body.size() + 24, 4, size_bytes);
  EXPECT_EQ(files.deep_only("big.zip", fixed), "clean");
}

TEST(TravokDeep, PdfCrossReference) {
  const std::string body = pdf_body();
  expect_deep({
      {"startxref at xref", "a.pdf", pdf(), "clean"},
      {"startxref at an object", "a.pdf", body + "startxref\n9\n%%EOF\n", "clean"},
      {"100-byte prefix, offsets from the header", "a.pdf", pdf(100), "clean"},
      {"startxref at nothing", "a.pdf",
       body + fill(60, ' ') + "startxref\n" + std::to_string(body.size() + 10) + "\n%%EOF\n", "bad_xref"},
      {"no startxref", "a.pdf", body + "%%EOF\n", "no_startxref"},
      {"startxref at the largest file offset", "a.pdf", body + "startxref\n9223372036854775807\n%%EOF\n", "bad_xref"},
      {"startxref at the largest number", "a.pdf", body + "startxref\n18446744073709551615\n%%EOF\n", "bad_xref"},
      {"no header", "a.pdf", fill(100, 'x'), "no_header"},
  });
}

TEST(TravokDeep, JpegSegmentsAndScan) {
  const std::string z4096 = "\x12" + fill(4096) + "\x34";
  const std::string z4095 = "\x12" + fill(4095) + "\x34";
  std::string sos_first("\xFF\xD8", 2);
  sos_first += jpeg_segment(0xDA, std::string("\1\1\0\0\x3F\0", 6)) + "\x12\xFF\xD9";
  expect_deep({
      {"jpeg", "a.jpg", jpeg(8, "\x12\xFF\x00\x34\xFF\xD3\x56"s), "clean"},
      {"cut off", "a.jpg", jpeg(8, "\x12\x34", false), "truncated"},
      {"4096 zeros", "a.jpg", jpeg(8, z4096), "null_block"},
      {"4095 zeros", "a.jpg", jpeg(8, z4095), "clean"},
      {"sos before sof", "a.jpg", sos_first, "bad_segment"},
      {"jpeg-ls", "a.jpg", jpeg(8, "\x01\x02", false, 0xF7), "clean"},
      {"marker segment inside the data", "a.jpg", jpeg(8, "\x12\xFF\xC4\x00\x04\xAA\xBB\x34"s), "clean"},
      {"marker segment length 1 inside the data", "a.jpg", jpeg(8, "\x12\xFF\xC4\x00\x01"s), "bad_segment"},
      {"bad byte after FF", "a.jpg", jpeg(8, "\x12\xFF\x05"), "bad_segment"},
      {"width 0", "a.jpg", jpeg(0, "\x12"), "bad_dimensions"},
  });
}

// A compound file with `fat_sectors` FAT sector numbers in its header and the given directory chain.
TEST(TravokDeep, CompoundDocuments) {
  // DIFAT loop: the header points at DIFAT sector 2, whose last entry points back at itself.
  std::string difat_loop = ole_file("WordDocument");
  difat_loop.replace(68, 8, le32(2) + le32(3));
  std::string difat_sector = fill(508, '\xFF') + le32(2);
  difat_loop += difat_sector;
  // Directory loop: sector 1's FAT entry points at itself, and the directory names nothing wanted.
  std::string dir_loop = ole_file("Other");
  dir_loop.replace(512 + 4, 4, le32(1));
  std::string bad_shift = ole_file("WordDocument");
  bad_shift[30] = 10;
  std::string huge_fat_count = ole_file("WordDocument");
  huge_fat_count.replace(44, 4, le32(1'048'577));
  std::string fat_past_end = ole_file("WordDocument");
  fat_past_end.replace(80, 4, le32(500));  // a second FAT sector far past the end
  expect_deep({
      {"doc with WordDocument", "a.doc", ole_file("WordDocument"), "clean"},
      {"name in other case", "a.doc", ole_file("worddocument"), "clean"},
      {"xls with Book", "a.xls", ole_file("Book"), "clean"},
      {"xls with Workbook", "a.xls", ole_file("Workbook"), "clean"},
      {"ppt", "a.ppt", ole_file("PowerPoint Document"), "clean"},
      {"doc without WordDocument", "a.doc", ole_file("Workbook"), "not_office_document"},
      {"difat loop", "a.doc", difat_loop, "bad_structure"},
      {"directory loop", "a.doc", dir_loop, "bad_structure"},
      {"sector shift 10", "a.doc", bad_shift, "bad_structure"},
      {"over 2^20 FAT sectors", "a.doc", huge_fat_count, "bad_structure"},
      {"FAT sector past the end", "a.doc", fat_past_end, "truncated"},
      {"plain text", "a.doc", fill(600, 'a'), "clean"},
  });
}

TEST(TravokDeep, MediaWalks) {
  // TIFF: one strip of 10 bytes at 100.
  auto tiff_with_strip = [](std::uint32_t offset, std::uint32_t count, std::size_t total) {
    std::string t = "II*\0"s + le32(8) + le16(2);
    t += le16(273) + le16(4) + le32(1) + le32(offset);
    t += le16(279) + le16(4) + le32(1) + le32(count);
    t += le32(0);
    return sized(t, total);
  };
  // 70 chained directories of zero entries each.
  std::string chain = "II*\0"s + le32(8);
  for (int i = 0; i < 70; ++i) chain += le16(0) + le32(std::uint32_t(chain.size() + 6));
  chain += fill(16);
  const std::string avi_hdrl = riff_list("hdrl", riff_chunk("avih", fill(56)));
  const std::string avi_movi = riff_list("movi", riff_chunk("00dc", fill(10)));
  std::string flv = "FLV\x01\x05"s + be32(9) + be32(0);
  auto tag = [](std::uint8_t type, std::size_t n) {
    return std::string(1, char(type)) + std::string(1, char(n >> 16)) + std::string(1, char(n >> 8)) +
           std::string(1, char(n)) + fill(7) + fill(n, 'v') + be32(std::uint32_t(11 + n));
  };
  const std::string flv_good = flv + tag(9, 30) + tag(8, 30) + tag(18, 30);
  std::string flv_flags0 = flv_good;
  flv_flags0[4] = 0;
  expect_deep({
      {"tiff strip inside", "a.tif", tiff_with_strip(100, 10, 200), "clean"},
      {"tiff strip past end", "a.tif", tiff_with_strip(100, 200, 200), "truncated"},
      {"tiff strip wrapping", "a.tif", tiff_with_strip(0xFFFFFFF0u, 0x20, 200), "truncated"},
      {"tiff over 64 directories", "a.tif", chain, "clean"},
      {"webp", "a.webp", riff("WEBP", riff_chunk("VP8L", fill(11))), "clean"},
      {"webp chunk past the riff size", "a.webp", riff("WEBP", riff_chunk("VP8L", fill(11)), -4) + fill(40),
       "truncated"},
      {"avi", "a.avi", riff("AVI ", avi_hdrl + avi_movi), "clean"},
      {"avi without movi", "a.avi", riff("AVI ", avi_hdrl + riff_chunk("JUNK", fill(40))), "no_media_data"},
      {"avi without hdrl", "a.avi", riff("AVI ", avi_movi + riff_chunk("JUNK", fill(40))), "no_index"},
      {"flv", "a.flv", flv_good, "clean"},
      {"flv first tag type 7", "a.flv", flv + tag(7, 20) + fill(60), "bad_block"},
      {"flv flags 0", "a.flv", flv_flags0, "bad_structure"},
      {"flv tag past end", "a.flv", flv + tag(9, 1000).substr(0, 100), "truncated"},
      {"flv trailing bytes that are no tag", "a.flv", flv + tag(9, 30) + fill(40), "bad_block"},
      {"gif", "a.gif", gif(), "clean"},
      {"gif without trailer", "a.gif", gif(false), "clean"},
      {"gif 0 after header", "a.gif", gif_header(1, 1) + std::string(1, '\0') + fill(8), "bad_block"},
      {"gif cut in the table", "a.gif", gif_header(1, 1, 0x87).substr(0, 13) + fill(10), "truncated"},
      {"mkv webm", "a.webm", mkv("webm"), "clean"},
      {"mkv other doctype", "a.mkv", mkv("avi"), "format_mismatch"},
      {"mkv without doctype", "a.mkv", "\x1A\x45\xDF\xA3\x84\x42\x86\x81\x01"s + fill(100), "clean"},
      {"mp4 with mvhd", "a.mp4", mp4(), "clean"},
      {"mp4 moov of traks only", "a.mp4", mp4(box("trak", fill(20))), "no_index"},
      {"mp4 without moov", "a.mp4", box("ftyp", "isom") + box("moof", fill(8)) + box("mdat", fill(8)), "clean"},
      {"mp4 mdat beyond the deep slack", "a.mp4",
       box("ftyp", "isom") + box("moov", box("mvhd", fill(8))) + be32(5000) + "mdat" + fill(8), "truncated"},
  });
}

TEST(TravokDeep, PngDecode) {
  std::string bad_pixels =
      "\x89PNG\r\n\x1A\n"s + png_ihdr(4, 3) + png_chunk("IDAT", "not zlib data") + png_chunk("IEND", "");
  const std::string cgbi = "\x89PNG\r\n\x1A\n"s + png_chunk("CgBI", fill(4)) + png_ihdr(4, 3) +
                           png_chunk("IDAT", "raw deflate here") + png_chunk("IEND", "");
  // Too few rows of data for the declared height.
  std::string short_rows = png(4, 3);
  short_rows = "\x89PNG\r\n\x1A\n"s + png_ihdr(4, 30) + short_rows.substr(8 + 25);
  // A frame bigger than the file could ever hold: 20000 x 20000 RGB from a few hundred bytes.
  std::string huge =
      "\x89PNG\r\n\x1A\n"s + png_ihdr(20000, 8000) + png_chunk("IDAT", raw_deflate("x")) + png_chunk("IEND", "");
  expect_deep({
      {"png", "a.png", png(16, 9), "clean"},
      {"pixels that do not inflate", "a.png", bad_pixels, "bad_image_data"},
      {"rows missing", "a.png", short_rows, "bad_image_data"},
      {"cgbi without decode", "a.png", cgbi, "clean"},
      {"frame larger than the file can hold", "a.png", huge, "bad_image_data"},
      {"frame over 512 MiB not decoded", "a.png",
       "\x89PNG\r\n\x1A\n"s + png_ihdr(60000, 60000) + png_chunk("IDAT", raw_deflate("x")) + png_chunk("IEND", ""),
       "clean"},
  });
}

}  // namespace
}  // namespace pontra::test
