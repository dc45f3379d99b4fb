#include "engine/modules/travok/png_decode.hpp"

#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>

namespace pontra::modules::travok {

namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr png_alloc_size_t kChunkMemory = 512u * 1024 * 1024;

// Everything the read callback touches; plain data, since libpng may longjmp out of the callback.
struct Source {
  int fd;
  std::uint64_t pos;
  const ModuleCtx* ctx;
  unsigned reads;
  int err;  // set before png_error when a read fails or the context stops the decode
  unsigned char buf[kReadBuffer];
  std::size_t buf_at, buf_len;
};

void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, png_size_t n) {
  auto* s = static_cast<Source*>(png_get_io_ptr(png));
  while (n > 0) {
    if (s->buf_at == s->buf_len) {
      if (++s->reads % 64 == 0 && !check_cancel(*s->ctx)) {
        s->err = EINTR;
        png_error(png, "stopped");
      }
      ssize_t r;
      do r = ::pread(s->fd, s->buf, sizeof s->buf, static_cast<off_t>(s->pos));
      while (r < 0 && errno == EINTR);
      if (r < 0) {
        s->err = errno ? errno : EIO;
        png_error(png, "read");
      }
      if (r == 0) png_error(png, "end of file");
      s->pos += static_cast<std::uint64_t>(r);
      s->buf_at = 0;
      s->buf_len = static_cast<std::size_t>(r);
    }
    std::size_t take = s->buf_len - s->buf_at;
    if (take > n) take = n;
    for (std::size_t i = 0; i < take; ++i) out[i] = s->buf[s->buf_at + i];
    s->buf_at += take;
    out += take;
    n -= take;
  }
}

// Each libpng stage in a function of its own whose locals are plain, so a longjmp back to its setjmp leaves
// nothing to destroy.
int read_header(png_structp png, png_infop info, png_size_t* rowbytes, png_uint_32* height, int* passes) {
  if (setjmp(png_jmpbuf(png))) return -1;
  png_read_info(png, info);
  *passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  *rowbytes = png_get_rowbytes(png, info);
  *height = png_get_image_height(png, info);
  return 0;
}

int read_rows(png_structp png, png_bytep row, png_uint_32 height, int passes) {
  if (setjmp(png_jmpbuf(png))) return -1;
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row, nullptr);
  return 0;
}

}  // namespace

PngDecode png_decode_first_frame(int fd, std::uint64_t len, const ModuleCtx& ctx, const PngDecodeLimits& limits) {
  auto* src = static_cast<Source*>(std::calloc(1, sizeof(Source)));
  if (!src) return {PngDecodeResult::io_error, ENOMEM};
  src->fd = fd;
  src->ctx = &ctx;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  PngDecode out;
  if (!png || !info) {
    out = {PngDecodeResult::io_error, ENOMEM};
  } else {
    png_set_read_fn(png, src, on_read);
    png_set_chunk_malloc_max(png, kChunkMemory);
    png_size_t rowbytes = 0;
    png_uint_32 height = 0;
    int passes = 1;
    if (read_header(png, info, &rowbytes, &height, &passes) != 0) {
      out.result = PngDecodeResult::bad;
    } else {
      std::uint64_t frame = 0;
      if (__builtin_mul_overflow(std::uint64_t(rowbytes), std::uint64_t(height), &frame) ||
          frame > limits.max_frame_bytes) {
        out.result = PngDecodeResult::too_large;
      } else if (limits.max_ratio && len < frame / limits.max_ratio) {
        out.result = PngDecodeResult::bad;
      } else {
        auto* row = static_cast<png_bytep>(std::malloc(rowbytes ? rowbytes : 1));
        if (!row)
          out = {PngDecodeResult::io_error, ENOMEM};
        else if (read_rows(png, row, height, passes) != 0)
          out.result = PngDecodeResult::bad;
        std::free(row);
      }
    }
    if (out.result == PngDecodeResult::bad && src->err) out = {PngDecodeResult::io_error, src->err};
  }
  png_destroy_read_struct(png ? &png : nullptr, info ? &info : nullptr, nullptr);
  std::free(src);
  return out;
}

}  // namespace pontra::modules::travok
