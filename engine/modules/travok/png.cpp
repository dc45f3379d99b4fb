// PNG files: the chunk walk (with CRC-32 over every chunk for files of at most 64 MiB), and in depth a full
// decode of the first frame, row by row.

#include <zlib.h>

#include "engine/modules/travok/formats.hpp"
#include "engine/modules/travok/png_decode.hpp"

namespace pontra::modules::travok {

using namespace std::string_view_literals;

namespace {

constexpr std::uint64_t kMaxFrame = 536'870'912;
// Deflate's largest expansion: no stream shorter than this fraction of its output can produce it.
constexpr std::uint64_t kDeflateMaxRatio = 1032;

// Whether the CRC-32 of `n` bytes at `at` equals `want`, read in blocks.
IoResult<bool> crc_matches(FileView& f, std::uint64_t at, std::uint64_t n, std::uint32_t want) {
  uLong sum = crc32(0, nullptr, 0);
  Bytes buf;
  while (n > 0) {
    if (!f.context_ok()) return crypto::Unexpected<int>(EINTR);
    auto b = f.read_block(at, static_cast<std::size_t>(std::min<std::uint64_t>(n, kBlock)), buf);
    if (!b) return crypto::Unexpected<int>(b.error());
    if (b->empty()) return false;
    sum = crc32(sum, b->data(), static_cast<uInt>(b->size()));
    at += b->size();
    n -= b->size();
  }
  return sum == want;
}

}  // namespace

FormatOutcome check_png_chunks(FileView& f, bool with_crc) {
  const std::uint64_t len = f.len();
  TRAVOK_READ(sig, f.at(0, 8));
  if (!bytes_are(sig, 0, "\x89PNG\r\n\x1A\n"sv)) return FormatOutcome::damage(code::no_header);
  std::uint64_t pos = 8;
  bool cgbi = false;
  for (std::uint64_t index = 0;; ++index) {
    if (!f.step()) return FormatOutcome::interrupted();
    TRAVOK_READ(h, f.at(pos, 8));
    if (h.size() < 8) return FormatOutcome::damage(code::truncated);
    const std::uint64_t length = be32(h, 0);
    const ByteView type = h.subspan(4, 4);
    const bool iend = bytes_are(type, 0, "IEND");
    // The first chunk is IHDR, or CgBI directly followed by IHDR.
    if (index == 0) {
      cgbi = bytes_are(type, 0, "CgBI");
      if (!cgbi && !bytes_are(type, 0, "IHDR")) return FormatOutcome::damage(code::bad_chunk);
    } else if (index == 1 && cgbi && !bytes_are(type, 0, "IHDR")) {
      return FormatOutcome::damage(code::bad_chunk);
    }
    const std::uint64_t end = pos + length + 12;
    if (end > len) return FormatOutcome::damage(code::truncated);
    if (with_crc) {
      TRAVOK_READ(crc, f.read(end - 4, 4));
      if (crc.size() < 4) return FormatOutcome::damage(code::bad_checksum);
      const std::uint32_t want = be32(crc, 0);
      TRAVOK_READ(ok, crc_matches(f, pos + 4, length + 4, want));
      if (!ok) return FormatOutcome::damage(code::bad_checksum);
    }
    if (iend) return FormatOutcome::clean();
    pos = end;
  }
}

FormatOutcome deep_check_png(FileView& f) {
  TRAVOK_TRY(check_png_chunks(f, true));
  TRAVOK_READ(first, f.read(12, 4));
  if (bytes_are(first, 0, "CgBI")) return FormatOutcome::clean();
  const PngDecode d = png_decode_first_frame(f.fd(), f.len(), f.ctx(), PngDecodeLimits{kMaxFrame, kDeflateMaxRatio});
  switch (d.result) {
    case PngDecodeResult::ok:
    case PngDecodeResult::too_large:
      return FormatOutcome::clean();
    case PngDecodeResult::bad:
      return FormatOutcome::damage(code::bad_image_data);
    case PngDecodeResult::io_error:
      return FormatOutcome::io_error(d.err);
  }
  return FormatOutcome::clean();
}

}  // namespace pontra::modules::travok
