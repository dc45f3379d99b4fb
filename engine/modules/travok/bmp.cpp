// BMP files: the file header, the DIB header's dimensions and, for uncompressed pixels, the pixel data's extent.

#include <cstdlib>

#include "engine/modules/travok/formats.hpp"

namespace pontra::modules::travok {

FormatOutcome quick_check_bmp(FileView& f) {
  const std::uint64_t len = f.len();
  if (len < 26) return FormatOutcome::damage(code::too_small);
  TRAVOK_READ(b, f.read(0, 34));
  if (!bytes_are(b, 0, "BM")) return FormatOutcome::damage(code::no_header);
  if (b.size() < 26) return FormatOutcome::damage(code::truncated);
  const std::uint64_t offset = read_le32(b, 10);
  if (offset >= len) return FormatOutcome::damage(code::truncated);
  const std::uint32_t dib = read_le32(b, 14);
  if (dib == 12)
    return le16(b, 18) == 0 || le16(b, 20) == 0 ? FormatOutcome::damage(code::bad_dimensions) : FormatOutcome::clean();
  const std::uint64_t w = read_le32(b, 18);
  const auto signed_h = static_cast<std::int32_t>(read_le32(b, 22));
  const std::uint64_t h =
      signed_h < 0 ? std::uint64_t(0) - std::uint64_t(std::int64_t(signed_h)) : std::uint64_t(signed_h);
  if (w == 0 || h == 0) return FormatOutcome::damage(code::bad_dimensions);
  if (b.size() < 34) return FormatOutcome::clean();
  const std::uint32_t compression = read_le32(b, 30);
  if (compression != 0 && compression != 3) return FormatOutcome::clean();
  const std::uint64_t bits = sat_mul(w, le16(b, 28));
  const std::uint64_t row = (sat_add(bits, 31) >> 3) & ~std::uint64_t(3);
  const std::uint64_t needed = sat_add(sat_add(offset, sat_mul(row, h - 1)), sat_add(bits, 7) >> 3);
  return needed > len ? FormatOutcome::damage(code::truncated) : FormatOutcome::clean();
}

}  // namespace pontra::modules::travok
