#include "engine/modules/travok/formats.hpp"
#include "engine/modules/travok/travok.hpp"

namespace pontra::modules::travok {

FormatOutcome deep_check_fd(int fd, std::uint64_t len, Kind kind, const ModuleCtx& ctx) {
  FileView f(fd, len, ctx);
  switch (kind) {
    case Kind::zip:
    case Kind::ooxml:
      return deep_check_zip(f);
    case Kind::pdf:
      return deep_check_pdf(f);
    case Kind::jpeg:
      return deep_check_jpeg(f);
    case Kind::doc:
    case Kind::xls:
    case Kind::ppt:
      return deep_check_ole(f, kind);
    case Kind::png:
      return deep_check_png(f);
    case Kind::tiff:
      return deep_check_tiff(f);
    case Kind::webp:
      return deep_check_webp(f);
    case Kind::gif:
      return deep_check_gif(f);
    case Kind::mp4:
      return deep_check_mp4(f);
    case Kind::avi:
      return deep_check_avi(f);
    case Kind::mkv:
      return deep_check_mkv(f);
    case Kind::flv:
      return deep_check_flv(f);
    case Kind::asf:
    case Kind::bmp:
    case Kind::raw:
      return FormatOutcome::clean();
  }
  return FormatOutcome::clean();
}

}  // namespace pontra::modules::travok
