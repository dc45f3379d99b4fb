// The file check of one kind (TRAVOK_KIND, set per target: travok_<kind>) on an input held in a memfd: the quick
// check, the deep check and the whole check with its second look by content. Every outcome must be clean or a
// problem code of the table; a memfd never fails a read, so no I/O error may come back.

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/modules/travok/travok.hpp"
#include "fuzz/fuzz_input.hpp"

namespace {

using namespace pontra::modules::travok;

constexpr Kind kKind = Kind::TRAVOK_KIND;

bool known_code(std::string_view c) {
  for (std::string_view k :
       {code::too_small,           code::no_header,        code::no_startxref,    code::bad_xref,
        code::not_office_document, code::null_block,       code::format_mismatch, code::bad_segment,
        code::no_image_data,       code::bad_dimensions,   code::no_eof,          code::no_end_of_directory,
        code::bad_directory,       code::bad_local_header, code::bad_chunk,       code::bad_checksum,
        code::truncated,           code::bad_box,          code::no_index,        code::bad_block,
        code::bad_structure,       code::bad_ifd,          code::bad_image_data,  code::no_media_data})
    if (c == k) return true;
  return false;
}

void expect_sound(const FormatOutcome& o) {
  PONTRA_FUZZ_CHECK(!o.is_io_error());
  PONTRA_FUZZ_CHECK(o.is_clean() || known_code(o.code()));
}

// The raw check routes by extension, so the raw target takes its extension from the first byte.
std::string path_for(const std::uint8_t* data, std::size_t size) {
  static constexpr const char* raw_exts[] = {"cr2", "cr3", "nef", "arw", "dng", "orf", "rw2", "raf"};
  if (kKind == Kind::raw) return std::string("input.") + raw_exts[size ? data[0] % 8 : 0];
  return "input." + std::string(kind_name(kKind));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("travok", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::ftruncate(fd, 0) != 0) return 0;
  if (size && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

  pontra::modules::ModuleCtx ctx;
  ctx.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  ctx.cancel = std::make_shared<std::atomic<bool>>(false);
  const std::string path = path_for(data, size);

  const FormatOutcome quick = quick_check_fd(fd, size, kKind, path, ctx);
  expect_sound(quick);
  expect_sound(deep_check_fd(fd, size, kKind, ctx));
  const FormatOutcome whole = check_open_file(fd, size, path, kKind, true, ctx);
  expect_sound(whole);
  // The second look only ever clears a problem; a clean quick check stays clean in quick mode.
  if (quick.is_clean()) PONTRA_FUZZ_CHECK(check_open_file(fd, size, path, kKind, false, ctx).is_clean());
  return 0;
}
