// ASF (Windows Media) files: the header object and the data object after it.

#include "engine/modules/travok/formats.hpp"

namespace pontra::modules::travok {

using namespace std::string_view_literals;

FormatOutcome quick_check_asf(FileView& f) {
  const std::uint64_t len = f.len();
  if (len < 100) return FormatOutcome::damage(code::too_small);
  TRAVOK_READ(head, f.read(0, 24));
  if (!bytes_are(head, 0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"sv))
    return FormatOutcome::damage(code::no_header);
  if (head.size() < 24) return FormatOutcome::damage(code::truncated);
  const std::uint64_t h = le64(head, 16);
  if (h < 30 || sat_add(h, 24) > len) return FormatOutcome::damage(code::truncated);
  TRAVOK_READ(data, f.read(h, 24));
  if (data.size() == 24 && bytes_are(data, 0, "\x36\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"sv)) {
    const std::uint64_t d = le64(data, 16);
    return d >= 50 && sat_add(h, d) > len ? FormatOutcome::damage(code::truncated) : FormatOutcome::clean();
  }
  return FormatOutcome::damage(code::no_media_data);
}

}  // namespace pontra::modules::travok
