#pragma once

// How the file checks read: positioned reads of an open file, a buffered window for walks over many small
// structures, the context test every 4,096 steps, and the byte helpers the formats share.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/modules/module.hpp"
#include "engine/modules/travok/kinds.hpp"

namespace pontra::modules::travok {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
// Bytes or the operating system's error number.
template <class T>
using IoResult = crypto::Expected<T, int>;

// Long data (ZIP entries, JPEG entropy data, PNG chunks) is read in blocks of this size.
inline constexpr std::size_t kBlock = 256 * 1024;

// Up to `n` bytes at `offset` (short reads repeated until `n` came or the file ended); the read's errno on failure.
IoResult<Bytes> read_at(int fd, std::uint64_t offset, std::size_t n);
// Reads into `out` as `read_at` does and answers how many bytes came; for loops over long data, which reuse one
// buffer.
IoResult<std::size_t> read_into(int fd, std::uint64_t offset, std::span<std::uint8_t> out);
// Exactly `n` bytes: those read, then 0xFF for the ones that did not come back.
IoResult<Bytes> read_padded(int fd, std::uint64_t offset, std::size_t n);

// Position of the first (last) occurrence of a non-empty `needle` in `bytes`.
std::optional<std::size_t> find_bytes(ByteView bytes, std::string_view needle) noexcept;
std::optional<std::size_t> rfind_bytes(ByteView bytes, std::string_view needle) noexcept;
// The 16-bit little-endian values at the start of each `step`-sized piece, up to the first zero or the end.
std::vector<std::uint16_t> utf16_name_units(ByteView bytes, std::size_t step);
// The 32-bit little-endian values below 0xFFFFFFFA, in order (sector numbers without the special markers).
std::vector<std::uint32_t> collect_sector_numbers(ByteView table);

// The caller makes sure the bytes are there.
inline std::uint16_t le16(ByteView b, std::size_t at) { return std::uint16_t(b[at] | (b[at + 1] << 8)); }
inline std::uint32_t read_le32(ByteView b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}
inline std::uint64_t le64(ByteView b, std::size_t at) {
  return std::uint64_t(read_le32(b, at)) | std::uint64_t(read_le32(b, at + 4)) << 32;
}
inline std::uint16_t be16(ByteView b, std::size_t at) { return std::uint16_t(b[at] << 8 | b[at + 1]); }
inline std::uint32_t be32(ByteView b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 |
         std::uint32_t(b[at + 3]);
}
inline std::uint64_t be64(ByteView b, std::size_t at) { return std::uint64_t(be32(b, at)) << 32 | be32(b, at + 4); }
bool bytes_are(ByteView b, std::size_t at, std::string_view text) noexcept;

// a + b, or nothing when the sum wraps; a wrapped position counts as reaching past the end.
inline std::optional<std::uint64_t> add_u64(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
// a + b, saturating at the largest value.
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// One file being checked: its descriptor, its length from the metadata, the run's context, and a window of the
// file that walks over small structures read through, so a file of tiny boxes costs one read per window.
class FileView {
 public:
  static constexpr std::size_t kWindow = 64 * 1024;
  static constexpr std::uint32_t kStepsPerTest = 4096;

  FileView(int fd, std::uint64_t len, const ModuleCtx& ctx) : fd_(fd), len_(len), ctx_(ctx) {}
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;

  int fd() const noexcept { return fd_; }
  std::uint64_t len() const noexcept { return len_; }
  const ModuleCtx& ctx() const noexcept { return ctx_; }

  // Up to `n` (at most kWindow) bytes at `offset`, fewer at the end of the file; valid until the next call.
  IoResult<ByteView> at(std::uint64_t offset, std::size_t n);
  // A copy of up to `n` bytes at `offset`, kept across other reads; through the window when it fits there, so a
  // small file is read once whatever a check looks at.
  IoResult<Bytes> read(std::uint64_t offset, std::size_t n);
  // The same into `buf` (resized to what came), reusing its storage.
  IoResult<ByteView> read_block(std::uint64_t offset, std::size_t n, Bytes& buf);

  // One step of a walk: every kStepsPerTest-th step tests the cancel flag and the deadline. False: stop, the walk
  // answers FormatOutcome::interrupted().
  bool step() {
    if (++steps_ % kStepsPerTest) return true;
    return context_ok();
  }
  // `n`, cut to what the file's length leaves after `offset`.
  std::size_t within(std::uint64_t offset, std::size_t n) const noexcept {
    if (offset >= len_) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, len_ - offset));
  }
  // Tests the context now.
  bool context_ok() const { return static_cast<bool>(check_cancel(ctx_)); }

 private:
  int fd_;
  std::uint64_t len_;
  const ModuleCtx& ctx_;
  Bytes window_;
  std::uint64_t window_at_ = 0;
  bool loaded_ = false;
  std::uint32_t steps_ = 0;
};

}  // namespace pontra::modules::travok

// Binds `var` to the bytes of a read, or returns the read's error as the check's outcome.
#define TRAVOK_READ(var, expr)                                                                \
  auto var##_io = (expr);                                                                     \
  if (!var##_io) return ::pontra::modules::travok::FormatOutcome::io_error(var##_io.error()); \
  auto var = std::move(*var##_io)
// Returns the outcome of a sub-check unless it is clean.
#define TRAVOK_TRY(expr)                                         \
  do {                                                           \
    ::pontra::modules::travok::FormatOutcome travok_o_ = (expr); \
    if (!travok_o_.is_clean()) return travok_o_;                 \
  } while (0)
