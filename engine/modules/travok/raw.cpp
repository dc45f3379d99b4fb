// Raw camera files: routed by extension to the Fujifilm signature, the box walk of CR3 files, or the TIFF check.

#include "engine/modules/travok/formats.hpp"

namespace pontra::modules::travok {

using namespace std::string_view_literals;

FormatOutcome quick_check_raw(FileView& f, std::string_view path) {
  if (f.len() < 16) return FormatOutcome::damage(code::too_small);
  TRAVOK_READ(b, f.read(0, 16));
  const std::string ext = path_extension(path);
  if (ext == "raf")
    return bytes_are(b, 0, "FUJIFILMCCD-RAW") ? FormatOutcome::clean() : FormatOutcome::damage(code::no_header);
  if (ext == "cr3" && bytes_are(b, 4, "ftyp")) return check_bmff_boxes(f, 65536);
  if (ext == "orf" && (bytes_are(b, 0, "IIRO") || bytes_are(b, 0, "IIRS") || bytes_are(b, 0, "MMOR")))
    return quick_check_tiff(f);
  if (ext == "rw2" && bytes_are(b, 0, "IIU\0"sv)) return quick_check_tiff(f);
  if (bytes_are(b, 0, "II*\0"sv) || bytes_are(b, 0, "II+\0"sv) || bytes_are(b, 0, "MM\0*"sv))
    return quick_check_tiff(f);
  return FormatOutcome::damage(code::no_header);
}

}  // namespace pontra::modules::travok
