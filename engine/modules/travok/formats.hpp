#pragma once

// The checks of each format family. Every check takes the open file with its length and the run's context
// (`FileView`) and answers clean, a problem code or an I/O error; walks over file structure test the context
// every 4,096 steps and answer EINTR when it stops them.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/modules/travok/read.hpp"

namespace pontra::modules::travok {

// Quick checks.
FormatOutcome quick_check_jpeg(FileView& f);
FormatOutcome quick_check_pdf(FileView& f);
// Kinds zip and ooxml; `office`: the three parts of an office document must be there.
FormatOutcome quick_check_zip(FileView& f, bool office);
FormatOutcome check_png_chunks(FileView& f, bool with_crc);
FormatOutcome check_bmff_boxes(FileView& f, std::uint64_t slack);
FormatOutcome quick_check_asf(FileView& f);
FormatOutcome quick_check_avi(FileView& f);
FormatOutcome quick_check_bmp(FileView& f);
FormatOutcome quick_check_flv(FileView& f);
FormatOutcome quick_check_gif(FileView& f);
FormatOutcome quick_check_mkv(FileView& f);
FormatOutcome quick_check_tiff(FileView& f);
FormatOutcome quick_check_webp(FileView& f);
FormatOutcome quick_check_ole(FileView& f, Kind kind);
FormatOutcome quick_check_raw(FileView& f, std::string_view path);

// Deep checks.
FormatOutcome deep_check_zip(FileView& f);
FormatOutcome deep_check_pdf(FileView& f);
FormatOutcome deep_check_jpeg(FileView& f);
FormatOutcome deep_check_ole(FileView& f, Kind kind);
FormatOutcome deep_check_png(FileView& f);
FormatOutcome deep_check_tiff(FileView& f);
FormatOutcome deep_check_webp(FileView& f);
FormatOutcome deep_check_avi(FileView& f);
FormatOutcome deep_check_flv(FileView& f);
FormatOutcome deep_check_gif(FileView& f);
FormatOutcome deep_check_mkv(FileView& f);
FormatOutcome deep_check_mp4(FileView& f);

// The scan of JPEG entropy-coded data from `pos` (just past a start-of-scan segment) to the end-of-image marker.
// The end marker comes back as clean with `zero_run` telling whether 4,096 zero bytes in a row were seen.
struct JpegScanEnd {
  bool zero_run = false;
};
std::variant<FormatOutcome, JpegScanEnd> jpeg_scan_check(FileView& f, std::uint64_t pos);

// Where the last "%%EOF" is, whether only the whole-file search found it, and the number after the last
// "startxref" before it.
struct PdfEof {
  std::uint64_t eof_at = 0;
  bool far_from_end = false;
  std::optional<std::uint64_t> startxref;
};
// Nothing when the file has no "%%EOF"; an I/O error (EINTR when stopped) as the outcome.
std::variant<FormatOutcome, std::optional<PdfEof>> pdf_find_startxref(FileView& f);

// The central directory bytes, the record's entry count and the archive's shift in the file.
struct ZipDirectory {
  Bytes bytes;
  std::uint16_t entries = 0;
  std::uint64_t shift = 0;
};
struct ZipNotChecked {};
std::variant<FormatOutcome, ZipNotChecked, ZipDirectory> zip_read_central_directory(FileView& f);

// The EBML variable-length size after a 4-byte element id at the start of `bytes`.
struct EbmlSize {
  std::uint64_t value = 0;
  std::uint8_t length = 0;
  bool unknown = false;
};
std::optional<EbmlSize> ebml_size_at(ByteView bytes) noexcept;

// The values of one 12-byte TIFF directory entry (at most 1,048,576), widened to 64 bits.
IoResult<std::vector<std::uint64_t>> tiff_entry_values(ByteView entry, bool big_endian, FileView& f);

}  // namespace pontra::modules::travok
