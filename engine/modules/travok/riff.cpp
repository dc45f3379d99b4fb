// RIFF files, WebP and AVI: the RIFF header, and in depth the chunks and lists inside it.

#include "engine/modules/travok/formats.hpp"

namespace pontra::modules::travok {

FormatOutcome quick_check_avi(FileView& f) {
  if (f.len() < 100) return FormatOutcome::damage(code::too_small);
  TRAVOK_READ(b, f.read(0, 12));
  if (!riff_form_is(b, "AVI ")) return FormatOutcome::damage(code::no_header);
  return std::uint64_t(read_le32(b, 4)) + 8 > f.len() ? FormatOutcome::damage(code::truncated) : FormatOutcome::clean();
}

FormatOutcome quick_check_webp(FileView& f) {
  if (f.len() < 20) return FormatOutcome::damage(code::too_small);
  TRAVOK_READ(b, f.read(0, 16));
  if (!riff_form_is(b, "WEBP")) return FormatOutcome::damage(code::no_header);
  if (std::uint64_t(read_le32(b, 4)) + 8 > f.len()) return FormatOutcome::damage(code::truncated);
  if (b.size() >= 16 && bytes_are(b, 12, "VP8") && (b[15] == ' ' || b[15] == 'L' || b[15] == 'X'))
    return FormatOutcome::clean();
  return FormatOutcome::damage(code::bad_chunk);
}

namespace {

// The end of the RIFF form: its declared size, within the file.
IoResult<std::uint64_t> riff_end(FileView& f) {
  auto h = f.read(0, 8);
  if (!h) return crypto::Unexpected<int>(h.error());
  if (h->size() < 8) return std::uint64_t(0);
  return std::min<std::uint64_t>(f.len(), std::uint64_t(read_le32(*h, 4)) + 8);
}

}  // namespace

FormatOutcome deep_check_webp(FileView& f) {
  TRAVOK_READ(end, riff_end(f));
  std::uint64_t pos = 12;
  while (pos + 8 <= end) {
    if (!f.step()) return FormatOutcome::interrupted();
    TRAVOK_READ(c, f.at(pos, 8));
    if (c.size() < 8) return FormatOutcome::damage(code::truncated);
    const std::uint64_t size = read_le32(c, 4);
    if (pos + 8 + size > end) return FormatOutcome::damage(code::truncated);
    pos += 8 + size + (size & 1);
  }
  return FormatOutcome::clean();
}

FormatOutcome deep_check_avi(FileView& f) {
  TRAVOK_READ(end, riff_end(f));
  if (end < 24) return FormatOutcome::damage(code::no_index);
  std::uint64_t pos = 12;
  bool hdrl = false, movi = false;
  do {
    if (!f.step()) return FormatOutcome::interrupted();
    TRAVOK_READ(c, f.at(pos, 12));
    if (c.size() < 8) break;
    const std::uint64_t size = read_le32(c, 4);
    if (c.size() >= 12 && bytes_are(c, 0, "LIST")) {
      hdrl = hdrl || bytes_are(c, 8, "hdrl");
      movi = movi || bytes_are(c, 8, "movi");
    }
    pos += 8 + size + (size & 1);
  } while (pos + 12 <= end);
  if (!hdrl) return FormatOutcome::damage(code::no_index);
  return movi ? FormatOutcome::clean() : FormatOutcome::damage(code::no_media_data);
}

}  // namespace pontra::modules::travok
