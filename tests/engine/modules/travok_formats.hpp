#pragma once

// Well-formed fixtures of each format, small enough to build in a test, which the cases then damage one field at a
// time.

#include <zlib.h>

#include <string>
#include <vector>

#include "travok_fixture.hpp"

namespace pontra::test {

inline const std::string kAsfHeaderGuid("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
inline const std::string kAsfDataGuid("\x36\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
inline const std::string kOleSignature("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);

inline std::string riff(std::string_view form, std::string_view body, std::int64_t size_delta = 0) {
  return "RIFF" + le32(std::uint32_t(4 + body.size() + size_delta)) + std::string(form) + std::string(body);
}
inline std::string riff_chunk(std::string_view id, std::string_view data) {
  std::string c = std::string(id) + le32(std::uint32_t(data.size())) + std::string(data);
  if (data.size() % 2) c += '\0';
  return c;
}
inline std::string riff_list(std::string_view type, std::string_view body) {
  return "LIST" + le32(std::uint32_t(4 + body.size())) + std::string(type) + std::string(body);
}

inline std::string asf(std::uint64_t data_size, std::size_t total = 120) {
  std::string h = kAsfHeaderGuid + le64(30) + fill(6);
  h += kAsfDataGuid + le64(data_size);
  return sized(h, total);
}

inline std::string bmp(std::uint32_t dib, std::int32_t w, std::int32_t h, std::uint16_t bpp, std::uint32_t compression,
                       std::size_t total) {
  std::string b = "BM" + le32(std::uint32_t(total)) + le32(0) + le32(54) + le32(dib);
  if (dib == 12)
    b += le16(std::uint16_t(w)) + le16(std::uint16_t(h)) + le16(1) + le16(bpp);
  else
    b += le32(std::uint32_t(w)) + le32(std::uint32_t(h)) + le16(1) + le16(bpp) + le32(compression);
  return sized(b, total);
}

inline std::string gif_header(std::uint16_t w, std::uint16_t h, std::uint8_t flags = 0) {
  return "GIF89a" + le16(w) + le16(h) + std::string(1, char(flags)) + fill(2);
}
// One image of 1x1 with a minimal LZW stream, then the trailer when `trailer`.
inline std::string gif(bool trailer = true) {
  std::string g = gif_header(1, 1, 0x80) + fill(6);  // global table of 2 colours
  g += "\x21\xF9\x04" + fill(4) + std::string(1, '\0');
  g += "\x2C" + le16(0) + le16(0) + le16(1) + le16(1) + std::string(1, '\0');
  g += std::string("\x02\x02\x44\x01\x00", 5);
  if (trailer) g += "\x3B";
  return g;
}

inline std::string ebml_header(std::string_view doctype) {
  std::string body = "\x42\x82" + std::string(1, char(0x80 | doctype.size())) + std::string(doctype);
  return "\x1A\x45\xDF\xA3" + std::string(1, char(0x80 | body.size())) + body;
}
inline std::string mkv(std::string_view doctype, std::size_t segment_payload = 100) {
  std::string s = ebml_header(doctype);
  s += std::string("\x18\x53\x80\x67\x01", 5) + std::string(6, '\0') + std::string(1, char(segment_payload));
  return s + fill(segment_payload);
}

inline std::string ole_header(std::uint32_t dir_sector, std::uint32_t fat_sectors = 1, std::uint16_t shift = 9) {
  std::string h = kOleSignature + fill(16) + le16(0x3E) + le16(3) + le16(0xFFFE) + le16(shift) + le16(6) + fill(10);
  h += le32(fat_sectors) + le32(dir_sector) + le32(0) + le32(4096) + le32(0xFFFFFFFE) + le32(0) + le32(0xFFFFFFFE) +
       le32(0);
  return h;  // 76 bytes; the DIFAT array follows
}
// A directory entry named `name` (ASCII), 128 bytes.
inline std::string ole_dir_entry(std::string_view name) {
  std::string e;
  for (char c : name) e += std::string(1, c) + std::string(1, '\0');
  e += fill(2);
  e = sized(e, 64);
  e += le16(std::uint16_t(2 * (name.size() + 1)));
  return sized(e, 128);
}
// A compound file: header, FAT in sector 0, directory in sector 1 holding `stream`.
inline std::string ole_file(std::string_view stream) {
  std::string f = ole_header(1) + le32(0);
  f += fill(109 * 4 - 4, '\xFF');
  f = sized(f, 512);
  std::string fat = le32(0xFFFFFFFD) + le32(0xFFFFFFFE);
  f += sized(fat, 512, '\xFF');
  f += sized(ole_dir_entry("Root Entry") + ole_dir_entry(stream), 512);
  return f;
}

inline std::string tiff_le(std::uint32_t ifd, std::uint16_t entries, std::size_t total = 64) {
  std::string t = "II*" + std::string(1, '\0') + le32(ifd);
  t = sized(t, ifd);
  t += le16(entries);
  for (std::uint16_t i = 0; i < entries; ++i) t += le16(256 + i) + le16(3) + le32(1) + le32(1);
  t += le32(0);
  return sized(t, std::max(total, t.size()));
}

inline std::string jpeg_segment(std::uint8_t marker, std::string_view body) {
  return std::string("\xFF", 1) + std::string(1, char(marker)) + be16(std::uint16_t(body.size() + 2)) +
         std::string(body);
}
// SOI, APP0, a baseline frame of `width` x 8, a scan header, `data` and (when `eoi`) the end marker.
inline std::string jpeg(std::uint16_t width, std::string_view data, bool eoi = true, std::uint8_t frame = 0xC0) {
  std::string j("\xFF\xD8", 2);
  j += jpeg_segment(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
  j += jpeg_segment(frame, std::string(1, 8) + be16(8) + be16(width) + std::string("\1\1\x11\0", 4));
  j += jpeg_segment(0xDA, std::string("\1\1\0\0\x3F\0", 6));
  j += std::string(data);
  if (eoi) j += std::string("\xFF\xD9", 2);
  return j;
}

inline std::string pdf_body() { return "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n"; }
inline std::string pdf(std::size_t prefix = 0) {
  std::string body = pdf_body();
  const std::size_t xref = body.size();
  body += "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 1 >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return fill(prefix, ' ') + body;
}

inline std::string raw_deflate(std::string_view data, int level = 6) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct ZipEntry {
  ZipEntry(std::string n, std::string d, bool deflated = true)
      : name(std::move(n)), data(std::move(d)), deflate(deflated) {}
  std::string name;
  std::string data;
  bool deflate = true;
  // Overrides of the directory's fields, for damaged entries.
  std::optional<std::uint32_t> crc, usize, csize, local;
  std::uint16_t flags = 0;
  std::optional<std::uint16_t> method;
};
// An archive of the entries after `prefix` (offsets counted from the archive's start, as a self-extractor's are).
inline std::string zip(const std::vector<ZipEntry>& entries, std::string_view prefix = "") {
  std::string body, dir;
  for (const auto& e : entries) {
    const std::string stored = e.deflate ? raw_deflate(e.data) : e.data;
    const std::uint16_t method = e.method.value_or(e.deflate ? 8 : 0);
    const std::uint32_t crc = e.crc.value_or(test_crc32(e.data));
    const std::uint32_t csize = e.csize.value_or(std::uint32_t(stored.size()));
    const std::uint32_t usize = e.usize.value_or(std::uint32_t(e.data.size()));
    const std::uint32_t local = e.local.value_or(std::uint32_t(body.size()));
    body += "PK\x03\x04" + le16(20) + le16(e.flags) + le16(method) + le32(0) + le32(crc) + le32(csize) + le32(usize) +
            le16(std::uint16_t(e.name.size())) + le16(0) + e.name + stored;
    dir += "PK\x01\x02" + le16(20) + le16(20) + le16(e.flags) + le16(method) + le32(0) + le32(crc) + le32(csize) +
           le32(usize) + le16(std::uint16_t(e.name.size())) + le16(0) + le16(0) + le16(0) + le16(0) + le32(0) +
           le32(local) + e.name;
  }
  std::string end = "PK\x05\x06" + le16(0) + le16(0) + le16(std::uint16_t(entries.size())) +
                    le16(std::uint16_t(entries.size())) + le32(std::uint32_t(dir.size())) +
                    le32(std::uint32_t(body.size())) + le16(0);
  return std::string(prefix) + body + dir + end;
}
inline std::vector<ZipEntry> office_entries() {
  return {
      {"[Content_Types].xml", "<Types/>"}, {"_rels/.rels", "<Relationships/>"}, {"word/document.xml", "<w:document/>"}};
}

inline std::string png_ihdr(std::uint32_t w, std::uint32_t h, std::uint8_t depth = 8, std::uint8_t colour = 2) {
  return png_chunk("IHDR", be32(w) + be32(h) + std::string(1, char(depth)) + std::string(1, char(colour)) + fill(3));
}
// An RGB image of w x h, every row filter 0 with the given pixels.
inline std::string png(std::uint32_t w, std::uint32_t h) {
  std::string raw;
  for (std::uint32_t y = 0; y < h; ++y) raw += '\0' + std::string(3 * w, char(y));
  uLongf n = compressBound(raw.size());
  std::string z(n, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  z.resize(n);
  return "\x89PNG\r\n\x1A\n" + png_ihdr(w, h) + png_chunk("IDAT", z) + png_chunk("IEND", "");
}

inline std::string box(std::string_view type, std::string_view payload) {
  return be32(std::uint32_t(8 + payload.size())) + std::string(type) + std::string(payload);
}
inline std::string mp4(std::string_view moov_payload = "") {
  const std::string moov = moov_payload.empty() ? box("mvhd", fill(100)) : std::string(moov_payload);
  return box("ftyp", "isom" + be32(0) + "isom") + box("moov", moov) + box("mdat", fill(64, 'x'));
}

}  // namespace pontra::test
