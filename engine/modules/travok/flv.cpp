// FLV files: the signature, and in depth the header and the chain of tags.

#include "engine/modules/travok/formats.hpp"

namespace pontra::modules::travok {

FormatOutcome quick_check_flv(FileView& f) {
  if (f.len() < 100) return FormatOutcome::damage(code::too_small);
  TRAVOK_READ(b, f.read(0, 3));
  return bytes_are(b, 0, "FLV") ? FormatOutcome::clean() : FormatOutcome::damage(code::no_header);
}

FormatOutcome deep_check_flv(FileView& f) {
  const std::uint64_t len = f.len();
  TRAVOK_READ(h, f.read(0, 9));
  if (h.size() < 9 || h[3] != 1 || h[4] == 0 || (h[4] & ~0x05) != 0) return FormatOutcome::damage(code::bad_structure);
  const std::uint64_t data = be32(h, 5);
  if (len < data + 15) return FormatOutcome::clean();
  std::uint64_t pos = data + 4;
  for (;;) {
    if (!f.step()) return FormatOutcome::interrupted();
    TRAVOK_READ(tag, f.at(pos, 11));
    if (tag.size() < 11) return FormatOutcome::damage(code::truncated);
    const unsigned type = tag[0] & 0x1F;
    if (type != 8 && type != 9 && type != 18) return FormatOutcome::damage(code::bad_block);
    const std::uint64_t size = std::uint64_t(tag[1]) << 16 | std::uint64_t(tag[2]) << 8 | tag[3];
    if (pos + 11 + size > len) return FormatOutcome::damage(code::truncated);
    if (pos + size + 26 > len) return FormatOutcome::clean();
    pos += 11 + size + 4;
  }
}

}  // namespace pontra::modules::travok
