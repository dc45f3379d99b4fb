// GIF files: the logical screen, and in depth the chain of blocks up to the trailer.

#include "engine/modules/travok/formats.hpp"

namespace pontra::modules::travok {

FormatOutcome quick_check_gif(FileView& f) {
  if (f.len() < 14) return FormatOutcome::damage(code::too_small);
  TRAVOK_READ(b, f.read(0, 13));
  if (!bytes_are(b, 0, "GIF87a") && !bytes_are(b, 0, "GIF89a")) return FormatOutcome::damage(code::no_header);
  if (b.size() < 10) return FormatOutcome::damage(code::truncated);
  return le16(b, 6) == 0 || le16(b, 8) == 0 ? FormatOutcome::damage(code::bad_dimensions) : FormatOutcome::clean();
}

FormatOutcome deep_check_gif(FileView& f) {
  const std::uint64_t n = f.len();
  if (n > 268'435'456) return FormatOutcome::clean();
  // Byte at `pos` through the window; nothing past the end.
  auto byte_at = [&f](std::uint64_t pos) -> IoResult<int> {
    auto r = f.at(pos, 1);
    if (!r) return crypto::Unexpected<int>(r.error());
    return r->empty() ? -1 : int((*r)[0]);
  };
  TRAVOK_READ(flags, byte_at(10));
  std::uint64_t pos = 13;
  if (flags >= 0 && (flags & 0x80)) {
    pos = 13 + 3 * (std::uint64_t(1) << ((flags & 7) + 1));
    if (pos >= n) return FormatOutcome::damage(code::truncated);
  } else if (n <= 13) {
    return FormatOutcome::damage(code::truncated);
  }
  std::uint64_t images = 0;
  for (;;) {
    if (!f.step()) return FormatOutcome::interrupted();
    TRAVOK_READ(block, byte_at(pos));
    if (block == 0x21) {
      pos += 2;
    } else if (block == 0x2C) {
      if (pos + 9 >= n) return FormatOutcome::damage(code::truncated);
      TRAVOK_READ(local, byte_at(pos + 9));
      pos += 11;
      if (local & 0x80) pos += 3 * (std::uint64_t(1) << ((local & 7) + 1));
      ++images;
    } else if (block == 0x3B) {
      return FormatOutcome::clean();
    } else {
      return images == 0 ? FormatOutcome::damage(code::bad_block) : FormatOutcome::clean();
    }
    // The sub-blocks, up to the empty one.
    for (;;) {
      if (pos >= n) return FormatOutcome::damage(code::truncated);
      if (!f.step()) return FormatOutcome::interrupted();
      TRAVOK_READ(size, byte_at(pos));
      if (size < 0) return FormatOutcome::damage(code::truncated);
      pos += std::uint64_t(size) + 1;
      if (size == 0) break;
    }
    if (pos >= n) return images == 0 ? FormatOutcome::damage(code::truncated) : FormatOutcome::clean();
  }
}

}  // namespace pontra::modules::travok
