// The quick checks of every kind on fixtures built here, one table per format, and the second look by content.

#include <gtest/gtest.h>

#include <fstream>

#include "travok_formats.hpp"

namespace pontra::test {
namespace {

using namespace std::string_literals;

struct Case {
  const char* what;
  const char* name;
  std::string bytes;
  const char* want;
};

void expect_cases(const std::vector<Case>& cases, bool deep = false) {
  TravokFiles files;
  for (const auto& c : cases) EXPECT_EQ(files.judge(c.name, c.bytes, deep), c.want) << c.what;
}

TEST(TravokQuick, VideoContainers) {
  const std::string avi = riff("AVI ", fill(100));
  expect_cases({
      {"99-byte avi", "a.avi", riff("AVI ", fill(87)), "too_small"},
      {"avi of exact size", "a.avi", avi, "clean"},
      {"avi one byte short", "a.avi", avi.substr(0, avi.size() - 1), "truncated"},
      {"avi of another form", "a.avi", riff("WAVE", fill(100)), "no_header"},
      {"99-byte asf", "a.asf", asf(0, 99), "too_small"},
      {"asf at 100 bytes", "a.asf", asf(0, 100), "clean"},
      {"asf data object of size 0", "a.wmv", asf(0, 100), "clean"},
      {"asf data object past the end", "a.wmv", asf(5000), "truncated"},
      {"asf data size under 50", "a.wmv", asf(49), "clean"},
      {"asf without data object", "a.wmv", sized(kAsfHeaderGuid + le64(30), 120), "no_media_data"},
      {"asf header past the end", "a.wmv", sized(kAsfHeaderGuid + le64(1000), 120), "truncated"},
      {"99-byte flv", "a.flv", sized("FLV\x01", 99), "too_small"},
      {"flv", "a.flv", sized("FLV\x01", 100), "clean"},
      {"flv without signature", "a.flv", fill(100, 'x'), "no_header"},
      {"99-byte mkv", "a.mkv", sized(ebml_header("webm"), 99), "too_small"},
      {"mkv", "a.mkv", mkv("matroska"), "clean"},
      {"mkv segment past the end", "a.webm", mkv("webm").substr(0, 110), "truncated"},
      {"mkv unknown EBML size", "a.mkv", sized("\x1A\x45\xDF\xA3\xFF"s, 120), "bad_structure"},
      {"mkv segment of unknown size", "a.mkv",
       sized(ebml_header("webm") + "\x18\x53\x80\x67\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF"s, 120), "clean"},
      {"mkv without segment", "a.mkv", sized(ebml_header("webm") + "\x1F\x43\xB6\x75\x80"s, 120), "bad_structure"},
  });
}

TEST(TravokQuick, Images) {
  expect_cases({
      {"bmp core header, short pixels", "a.bmp", bmp(12, 4, 4, 24, 0, 60), "clean"},
      {"bmp core zero width", "a.bmp", bmp(12, 0, 4, 24, 0, 60), "bad_dimensions"},
      {"bmp 25 bytes", "a.bmp", sized("BM", 25), "too_small"},
      {"bmp full", "a.bmp", bmp(40, 2, 2, 24, 0, 54 + 8 + 6), "clean"},
      {"bmp short pixels", "a.bmp", bmp(40, 2, 2, 24, 0, 54 + 8 + 5), "truncated"},
      {"bmp rle short", "a.bmp", bmp(40, 100, 100, 8, 1, 60), "clean"},
      {"bmp top-down", "a.bmp", bmp(40, 2, -2, 24, 0, 54 + 14), "clean"},
      {"bmp top-down short", "a.bmp", bmp(40, 2, -3, 24, 0, 54 + 14), "truncated"},
      {"bmp offset past end", "a.bmp", sized("BM" + le32(0) + le32(0) + le32(999), 60), "truncated"},
      {"gif", "a.gif", gif(), "clean"},
      {"gif zero height", "a.gif", sized(gif_header(5, 0), 20), "bad_dimensions"},
      {"gif 13 bytes", "a.gif", gif_header(1, 1), "too_small"},
      {"tiff", "a.tif", tiff_le(8, 2), "clean"},
      {"tiff version 43", "a.tiff", sized("II+\0"s, 16), "clean"},
      {"tiff ifd at 4", "a.tif", sized("II*\0"s + le32(4), 64), "bad_ifd"},
      {"tiff zero entries", "a.tif", tiff_le(8, 0), "bad_ifd"},
      {"tiff entries past end", "a.tif", tiff_le(8, 2).substr(0, 8 + 2 + 12 * 2 + 3), "truncated"},
      {"tiff bad order", "a.tif", sized("IM*\0"s, 32), "no_header"},
      {"webp", "a.webp", riff("WEBP", "VP8L" + fill(12)), "clean"},
      {"webp other chunk", "a.webp", riff("WEBP", "ALPH" + fill(12)), "bad_chunk"},
      {"webp riff past end", "a.webp", riff("WEBP", "VP8 " + fill(12), 10), "truncated"},
  });
}

TEST(TravokQuick, OfficeCompoundAndRaw) {
  const std::string text(600, 'a');
  expect_cases({
      {"compound doc", "a.doc", ole_file("WordDocument"), "clean"},
      {"plain text doc", "a.doc", text, "clean"},
      {"plain text xls", "a.xls", text, "clean"},
      {"plain text ppt", "a.ppt", text, "no_header"},
      {"binary doc", "a.doc", fill(600, '\x01'), "no_header"},
      {"compound cut short", "a.doc", ole_file("WordDocument").substr(0, 400), "truncated"},
      {"directory past end", "a.doc", ole_file("WordDocument").substr(0, 1024), "truncated"},
      {"sector shift 10", "a.xls", sized(ole_header(1, 1, 10), 1536), "bad_structure"},
      {"no fat sectors", "a.ppt", sized(ole_header(1, 0), 1536), "bad_structure"},
      {"raf signature", "a.raf", sized("FUJIFILMCCD-RAW 0201", 32), "clean"},
      {"raf that is tiff", "a.raf", tiff_le(8, 2), "no_header"},
      {"nef as tiff", "a.nef", tiff_le(8, 2), "clean"},
      {"dng tiff defect", "a.dng", sized("II*\0"s + le32(4), 64), "bad_ifd"},
      {"big-endian bigtiff raw", "a.cr2", sized("MM\0+"s, 64), "no_header"},
      {"orf", "a.orf", "IIRO" + tiff_le(8, 2).substr(4), "clean"},
      {"cr3 box walk", "a.cr3", mp4(), "clean"},
      {"cr3 without index", "a.cr3", box("ftyp", "crx " + be32(0)) + box("mdat", fill(16)), "no_index"},
      {"raw 15 bytes", "a.arw", fill(15), "too_small"},
  });
}

TEST(TravokQuick, Jpeg) {
  expect_cases({
      {"jpeg", "a.jpg", jpeg(8, "\x12\x34"), "clean"},
      {"end marker then zero padding", "a.jpg", jpeg(8, "\x12\x34") + fill(3000), "clean"},
      {"width 0", "a.jpg", jpeg(0, "\x12\x34"), "bad_dimensions"},
      {"empty file", "a.jpg", "", "no_header"},
      {"end before scan", "a.jpg", "\xFF\xD8\xFF\xD9"s, "no_image_data"},
      {"cut inside the data", "a.jpg", jpeg(8, "\x12\x34\x56", false), "truncated"},
      {"segment past end", "a.jpg", "\xFF\xD8\xFF\xE0\x10\x00"s + fill(4), "bad_segment"},
      {"jpeg-ls without end", "a.jpg", jpeg(8, "\x12", false, 0xF7), "clean"},
      {"fill bytes between segments", "a.jpg", "\xFF\xD8\xFF\xFF\xFF"s + jpeg(8, "\x01").substr(2), "clean"},
  });
}

TEST(TravokQuick, Pdf) {
  const std::string eof_far = pdf() + fill(5000, 'x');
  std::string no_startxref = pdf_body() + "%%EOF\n";
  expect_cases({
      {"pdf", "a.pdf", pdf(), "clean"},
      {"empty", "a.pdf", "", "too_small"},
      {"header at 500", "a.pdf", pdf(500), "clean"},
      {"header at 2000", "a.pdf", pdf(2000), "no_header"},
      {"eof far from end with startxref", "a.pdf", eof_far, "clean"},
      {"eof far from end without startxref", "a.pdf", no_startxref + fill(5000, 'x'), "no_eof"},
      {"no startxref", "a.pdf", no_startxref, "no_startxref"},
      {"startxref past end", "a.pdf", pdf_body() + "startxref\n99999\n%%EOF\n", "bad_xref"},
      {"cut after endobj", "a.pdf", pdf_body(), "clean"},
      {"cut inside an object", "a.pdf", pdf_body() + "2 0 obj\n<< /Len", "no_eof"},
      {"cut after xref without trailer", "a.pdf", pdf_body() + "xref\n0 1\n", "no_eof"},
      {"nothing like pdf objects", "a.pdf", "%PDF-1.4\n" + fill(100, 'z'), "no_eof"},
  });
}

TEST(TravokQuick, Zip) {
  const std::string plain = zip({{"a.txt", "hello"}, {"b.txt", "world", false}});
  const std::string office = zip(office_entries());
  ZipEntry misplaced("a.txt", "hello");
  misplaced.local = 7;
  std::string bad_count = plain;
  bad_count[bad_count.size() - 12] = 3;  // total entries 3 in the end record
  expect_cases({
      {"zip", "a.zip", plain, "clean"},
      {"21 bytes", "a.zip", fill(21), "too_small"},
      {"cut before end record", "a.zip", plain.substr(0, plain.size() - 10), "no_end_of_directory"},
      {"no PK and no record", "a.zip", fill(40, 'x'), "no_header"},
      {"self-extracting", "a.zip", zip({{"a.txt", "hello"}}, fill(3000, 'M')), "clean"},
      {"zip64 markers", "a.zip", "PK\x03\x04"s + fill(20) + "PK\x05\x06"s + fill(6) + le16(0xFFFF) + fill(10), "clean"},
      {"entry count differs", "a.zip", bad_count, "bad_directory"},
      {"local header missing", "a.zip", zip({misplaced}), "bad_local_header"},
      {"docx", "a.docx", office, "clean"},
      {"docx of plain files", "a.docx", plain, "not_office_document"},
      {"encrypted docx", "a.docx", sized(kOleSignature, 600), "clean"},
      {"docx 21 bytes", "a.docx", fill(21), "too_small"},
  });
}

TEST(TravokQuick, PngAndMp4) {
  const std::string good = png(4, 3);
  std::string flipped = good;
  flipped[8 + 25 + 10] ^= 0x40;  // a byte of the IDAT data
  const std::string cgbi = "\x89PNG\r\n\x1A\n"s + png_chunk("CgBI", fill(4)) + good.substr(8);
  std::string cgbi_alone = "\x89PNG\r\n\x1A\n"s + png_chunk("CgBI", fill(4)) + png_chunk("IEND", "");
  const std::string moov = box("moov", box("mvhd", fill(100)));
  expect_cases({
      {"png", "a.png", good, "clean"},
      {"flipped byte", "a.png", flipped, "bad_checksum"},
      {"first chunk not IHDR", "a.png", "\x89PNG\r\n\x1A\n"s + png_chunk("IDAT", "x"), "bad_chunk"},
      {"cgbi then ihdr", "a.png", cgbi, "clean"},
      {"cgbi then other", "a.png", cgbi_alone, "bad_chunk"},
      {"cut short", "a.png", good.substr(0, good.size() - 6), "truncated"},
      {"mp4", "a.mp4", mp4(), "clean"},
      {"7 bytes", "a.mp4", fill(7), "too_small"},
      {"mdat within the slack after moov", "a.mp4", box("ftyp", "isom") + moov + be32(60000) + "mdat" + fill(10),
       "clean"},
      {"mdat within the slack without moov", "a.mov", box("ftyp", "qt  ") + be32(60000) + "mdat" + fill(10),
       "no_index"},
      {"mdat past the slack", "a.mp4", box("ftyp", "isom") + moov + be32(70000) + "mdat" + fill(10), "truncated"},
      {"other box past the end", "a.mp4", box("ftyp", "isom") + be32(500) + "moov", "truncated"},
      {"unknown box past the end", "a.mp4", be32(500) + "abcd" + fill(8), "no_header"},
      {"bad type after moov", "a.mp4", box("ftyp", "isom") + moov + be32(16) + "\x01\x02\x03\x04"s + fill(8), "clean"},
      {"bad type without index", "a.mp4", box("ftyp", "isom") + be32(16) + "\x01\x02\x03\x04"s + fill(8), "bad_box"},
      {"size 0 runs to the end", "a.mp4", box("ftyp", "isom") + be32(0) + "moov" + fill(8), "clean"},
  });
}

TEST(TravokQuick, PngOverTheCrcLimitIsWalkedByHeadersOnly) {
  // The same flipped IDAT byte, in a file kept small and in one grown past 64 MiB by a sparse ancillary chunk.
  std::string flipped = png(4, 3);
  flipped[8 + 25 + 10] ^= 0x40;
  const std::string head = flipped.substr(0, flipped.size() - 12);  // without IEND
  TravokFiles files;
  auto write = [&](const char* name, std::uint32_t filler) {
    const auto p = files.path(name);
    std::ofstream out(p, std::ios::binary);
    out << head << be32(filler) << "zzZz";
    out.seekp(std::streamoff(filler) + 4, std::ios::cur);  // the data and CRC, a hole in the file
    out << png_chunk("IEND", "");
    return p;
  };
  EXPECT_EQ(files.judge_path(write("small.png", 1000)), "bad_checksum");
  EXPECT_EQ(files.judge_path(write("large.png", 64u << 20)), "clean");
}

TEST(TravokQuick, SecondLookByContent) {
  const std::string good_png = png(4, 3);
  expect_cases({
      {"png named jpg", "a.jpg", good_png, "clean"},
      {"truncated png named jpg", "a.jpg", good_png.substr(0, good_png.size() - 6), "no_header"},
      {"zip named docx keeps its code", "a.docx", zip({{"a.txt", "x"}}), "not_office_document"},
      {"cr3 that is mp4 keeps the raw code", "a.cr3", box("ftyp", "crx ") + box("mdat", fill(16)), "no_index"},
      {"jpeg named pdf", "a.pdf", jpeg(8, "\x12\x34") + fill(20), "clean"},
      {"pdf named png", "a.png", pdf(), "clean"},
      {"unknown content keeps the code", "a.gif", fill(40, 'q'), "no_header"},
  });
  // In deep mode the recognised kind's deep check decides too.
  TravokFiles files;
  EXPECT_EQ(files.judge("b.jpg", good_png, true), "clean");
  std::string bad_pixels =
      "\x89PNG\r\n\x1A\n"s + png_ihdr(4, 3) + png_chunk("IDAT", "not zlib") + png_chunk("IEND", "");
  EXPECT_EQ(files.judge("c.jpg", bad_pixels, true), "no_header");
}

TEST(TravokQuick, OpenErrorsPassThrough) {
  TravokFiles files;
  EXPECT_EQ(files.judge_path(files.path("missing.pdf")), "errno " + std::to_string(ENOENT));
}

}  // namespace
}  // namespace pontra::test
