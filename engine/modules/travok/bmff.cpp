// ISO base media files (MP4, MOV, 3GP, CR3): the walk over the top-level boxes, and in depth the movie box's
// header.

#include "engine/modules/travok/formats.hpp"

namespace pontra::modules::travok {

namespace {

bool is_known(ByteView t) {
  for (std::string_view k :
       {"ftyp", "styp", "moov", "moof", "mdat", "meta", "free", "skip", "wide", "pnot", "sidx", "uuid"})
    if (bytes_are(t, 0, k)) return true;
  return false;
}
bool is_index(ByteView t) { return bytes_are(t, 0, "moov") || bytes_are(t, 0, "moof") || bytes_are(t, 0, "meta"); }

}  // namespace

FormatOutcome check_bmff_boxes(FileView& f, std::uint64_t slack) {
  const std::uint64_t len = f.len();
  if (len < 8) return FormatOutcome::damage(code::too_small);
  bool known = false, index = false, malformed = false;
  std::uint64_t pos = 0;
  while (pos < len) {
    if (!f.step()) return FormatOutcome::interrupted();
    TRAVOK_READ(b, f.at(pos, 16));
    if (b.size() < 8) {
      malformed = true;
      break;
    }
    std::uint64_t size = be32(b, 0);
    if (size == 1) {
      if (b.size() < 16 || be64(b, 8) < 16) {
        malformed = true;
        break;
      }
      size = be64(b, 8);
    } else if (size == 0) {
      size = len - pos;
    } else if (size < 8) {
      malformed = true;
      break;
    }
    bool printable = true;
    for (std::size_t i = 4; i < 8; ++i) printable = printable && b[i] >= 0x20 && b[i] <= 0x7E;
    if (!printable) {
      malformed = true;
      break;
    }
    const ByteView type = b.subspan(4, 4);
    known = known || is_known(type);
    const auto end = add_u64(pos, size);
    if (!end || *end > len) {
      if (!known) return FormatOutcome::damage(code::no_header);
      if (!end || *end > sat_add(len, slack) || !bytes_are(type, 0, "mdat"))
        return FormatOutcome::damage(code::truncated);
      break;
    }
    index = index || is_index(type);
    pos = *end;
  }
  if (index) return FormatOutcome::clean();
  if (!known) return FormatOutcome::damage(code::no_header);
  return FormatOutcome::damage(malformed ? code::bad_box : code::no_index);
}

FormatOutcome deep_check_mp4(FileView& f) {
  TRAVOK_TRY(check_bmff_boxes(f, 4096));
  const std::uint64_t len = f.len();
  std::uint64_t pos = 0;
  while (pos + 8 <= len) {
    if (!f.step()) return FormatOutcome::interrupted();
    TRAVOK_READ(b, f.at(pos, 16));
    if (b.size() < 8) return FormatOutcome::clean();
    std::uint64_t size = be32(b, 0), hdr = 8;
    if (size == 0) {
      size = len - pos;
    } else if (size == 1 && b.size() >= 16) {
      size = be64(b, 8);
      hdr = 16;
    }
    if (size < 8) return FormatOutcome::clean();
    if (bytes_are(b, 4, "moov")) {
      const auto end = add_u64(pos, size);
      std::uint64_t c = pos + hdr;
      if (!end || c + 8 > *end) return FormatOutcome::damage(code::no_index);
      bool found = false;
      for (;;) {
        if (!f.step()) return FormatOutcome::interrupted();
        TRAVOK_READ(child, f.at(c, 8));
        if (child.size() < 8) break;
        found = found || bytes_are(child, 4, "mvhd") || bytes_are(child, 4, "cmov");
        const std::uint64_t child_size = be32(child, 0);
        if (child_size < 8) break;
        c += child_size;
        if (c + 8 > *end) break;
      }
      return found ? FormatOutcome::clean() : FormatOutcome::damage(code::no_index);
    }
    const auto next = add_u64(pos, size);
    if (!next) return FormatOutcome::clean();
    pos = *next;
  }
  return FormatOutcome::clean();
}

}  // namespace pontra::modules::travok
