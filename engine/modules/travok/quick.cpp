#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "engine/modules/travok/formats.hpp"
#include "engine/modules/travok/travok.hpp"

namespace pontra::modules::travok {

namespace {

using namespace std::string_view_literals;

class OpenFile {
 public:
  explicit OpenFile(std::string_view path) {
    fd_ = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      err_ = errno;
      return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      err_ = errno;
      return;
    }
    len_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }
  std::uint64_t len() const { return len_; }
  int error() const { return err_; }

 private:
  int fd_ = -1;
  int err_ = 0;
  std::uint64_t len_ = 0;
};

constexpr std::uint64_t kPngCrcLimit = 64ull * 1024 * 1024;
constexpr std::uint64_t kBmffSlack = 65536;

}  // namespace

FormatOutcome quick_check_fd(int fd, std::uint64_t len, Kind kind, std::string_view path, const ModuleCtx& ctx) {
  FileView f(fd, len, ctx);
  switch (kind) {
    case Kind::ooxml: {
      if (len < 22) return FormatOutcome::damage(code::too_small);
      TRAVOK_READ(head, f.at(0, 8));
      if (bytes_are(head, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) return FormatOutcome::clean();
      return quick_check_zip(f, true);
    }
    case Kind::zip:
      if (len < 22) return FormatOutcome::damage(code::too_small);
      return quick_check_zip(f, false);
    case Kind::jpeg:
      return quick_check_jpeg(f);
    case Kind::pdf:
      return quick_check_pdf(f);
    case Kind::png:
      return check_png_chunks(f, len <= kPngCrcLimit);
    case Kind::mp4:
      return check_bmff_boxes(f, kBmffSlack);
    case Kind::tiff:
      return quick_check_tiff(f);
    case Kind::webp:
      return quick_check_webp(f);
    case Kind::bmp:
      return quick_check_bmp(f);
    case Kind::gif:
      return quick_check_gif(f);
    case Kind::avi:
      return quick_check_avi(f);
    case Kind::mkv:
      return quick_check_mkv(f);
    case Kind::asf:
      return quick_check_asf(f);
    case Kind::flv:
      return quick_check_flv(f);
    case Kind::doc:
    case Kind::xls:
    case Kind::ppt:
      return quick_check_ole(f, kind);
    case Kind::raw:
      return quick_check_raw(f, path);
  }
  return FormatOutcome::clean();
}

FormatOutcome travok_quick_check(std::string_view path, Kind kind, const ModuleCtx& ctx) {
  OpenFile file(path);
  if (file.error()) return FormatOutcome::io_error(file.error());
  return quick_check_fd(file.fd(), file.len(), kind, path, ctx);
}

FormatOutcome deep_check_file(std::string_view path, Kind kind, const ModuleCtx& ctx) {
  OpenFile file(path);
  if (file.error()) return FormatOutcome::io_error(file.error());
  return deep_check_fd(file.fd(), file.len(), kind, ctx);
}

FormatOutcome check_open_file(int fd, std::uint64_t len, std::string_view path, Kind kind, bool deep,
                              const ModuleCtx& ctx) {
  FormatOutcome first = quick_check_fd(fd, len, kind, path, ctx);
  if (first.is_io_error()) return first;
  if (first.is_clean()) {
    if (!deep) return first;
    first = deep_check_fd(fd, len, kind, ctx);
    if (!first.is_damage()) return first;
  }
  // A problem: a file sound in the format its content shows is not faulted for its extension.
  TRAVOK_READ(head, read_at(fd, 0, 16));
  const auto real = sniff_kind(head);
  if (!real || *real == kind) return first;
  if (kind == Kind::raw && (*real == Kind::tiff || *real == Kind::mp4)) return first;
  if (kind == Kind::ooxml && *real == Kind::zip) return first;
  const FormatOutcome again = quick_check_fd(fd, len, *real, path, ctx);
  if (again.is_io_error()) return again;
  if (again.is_damage()) return first;
  if (!deep) return again;
  const FormatOutcome deep_again = deep_check_fd(fd, len, *real, ctx);
  if (deep_again.is_io_error()) return deep_again;
  return deep_again.is_damage() ? first : deep_again;
}

FormatOutcome travok_check_file(std::string_view path, Kind kind, bool deep, const ModuleCtx& ctx) {
  OpenFile file(path);
  if (file.error()) return FormatOutcome::io_error(file.error());
  return check_open_file(file.fd(), file.len(), path, kind, deep, ctx);
}

}  // namespace pontra::modules::travok
