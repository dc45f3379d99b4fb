// PDF files: the header, the last "%%EOF" with the "startxref" number before it, the tail of a file without one,
// and in depth the place the cross-reference number points at.

#include "engine/modules/travok/formats.hpp"

namespace pontra::modules::travok {

namespace {

constexpr std::size_t kFarWindow = 1'048'576;

std::optional<std::uint64_t> startxref_number(ByteView before) {
  const auto at = rfind_bytes(before, "startxref");
  if (!at) return std::nullopt;
  std::size_t i = *at + 9;
  while (i < before.size() &&
         (before[i] == ' ' || before[i] == '\t' || before[i] == '\n' || before[i] == '\f' || before[i] == '\r'))
    ++i;
  if (i >= before.size() || before[i] < '0' || before[i] > '9') return std::nullopt;
  std::uint64_t n = 0;
  for (; i < before.size() && before[i] >= '0' && before[i] <= '9'; ++i)
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, std::uint64_t(before[i] - '0'), &n))
      return std::nullopt;
  return n;
}

// Whether the tail of a file without "%%EOF" ends between objects.
IoResult<bool> tail_ends_cleanly(FileView& f) {
  const std::uint64_t len = f.len();
  const std::uint64_t from = len > 4096 ? len - 4096 : 0;
  auto r = f.read(from, static_cast<std::size_t>(len - from));
  if (!r) return crypto::Unexpected<int>(r.error());
  const ByteView tail(*r);
  const auto endobj = rfind_bytes(tail, "endobj");
  if (!endobj) return false;
  const ByteView after = tail.subspan(*endobj + 6);
  if (after.size() < 4) return true;
  if (const auto xref = find_bytes(after, "xref")) {
    const auto trailer = find_bytes(after.subspan(*xref), "trailer");
    return trailer && find_bytes(after.subspan(*xref + *trailer), ">>").has_value();
  }
  return !find_bytes(after, " obj").has_value();
}

}  // namespace

std::variant<FormatOutcome, std::optional<PdfEof>> pdf_find_startxref(FileView& f) {
  const std::uint64_t len = f.len();
  const std::uint64_t tail_from = len > 2048 ? len - 2048 : 0;
  auto tail = f.read(tail_from, static_cast<std::size_t>(len - tail_from));
  if (!tail) return FormatOutcome::io_error(tail.error());
  std::optional<std::uint64_t> eof;
  bool far = false;
  if (const auto at = rfind_bytes(*tail, "%%EOF")) {
    eof = tail_from + *at;
  } else if (len >= 2050) {
    // Backwards through the rest in windows overlapping by 4 bytes, so a marker across a border is found.
    std::uint64_t end = tail_from + 4;
    Bytes buf;
    while (end > 0 && !eof) {
      if (!f.context_ok()) return FormatOutcome::interrupted();
      const std::uint64_t from = end > kFarWindow ? end - kFarWindow : 0;
      auto w = f.read_block(from, static_cast<std::size_t>(end - from), buf);
      if (!w) return FormatOutcome::io_error(w.error());
      if (const auto at = rfind_bytes(*w, "%%EOF")) {
        eof = from + *at;
        far = true;
      }
      if (from == 0) break;
      end = from + 4;
    }
  }
  if (!eof) return std::optional<PdfEof>();
  const std::uint64_t before_from = *eof > 1024 ? *eof - 1024 : 0;
  auto before = f.read(before_from, static_cast<std::size_t>(*eof - before_from));
  if (!before) return FormatOutcome::io_error(before.error());
  return std::optional<PdfEof>(PdfEof{*eof, far, startxref_number(*before)});
}

FormatOutcome quick_check_pdf(FileView& f) {
  const std::uint64_t len = f.len();
  if (len < 16) return FormatOutcome::damage(code::too_small);
  TRAVOK_READ(head, f.read(0, 1024));
  if (!find_bytes(head, "%PDF-")) return FormatOutcome::damage(code::no_header);
  auto found = pdf_find_startxref(f);
  if (auto* o = std::get_if<FormatOutcome>(&found)) return *o;
  const auto& eof = std::get<std::optional<PdfEof>>(found);
  if (!eof) {
    TRAVOK_READ(clean_tail, tail_ends_cleanly(f));
    return clean_tail ? FormatOutcome::clean() : FormatOutcome::damage(code::no_eof);
  }
  if (eof->far_from_end)
    return eof->startxref && *eof->startxref != 0 && *eof->startxref < eof->eof_at
               ? FormatOutcome::clean()
               : FormatOutcome::damage(code::no_eof);
  if (!eof->startxref) return FormatOutcome::damage(code::no_startxref);
  return *eof->startxref >= len ? FormatOutcome::damage(code::bad_xref) : FormatOutcome::clean();
}

FormatOutcome deep_check_pdf(FileView& f) {
  TRAVOK_READ(head, f.read(0, 1024));
  const auto hpos = find_bytes(head, "%PDF-");
  if (!hpos) return FormatOutcome::damage(code::no_header);
  auto found = pdf_find_startxref(f);
  if (auto* o = std::get_if<FormatOutcome>(&found)) return *o;
  const auto& eof = std::get<std::optional<PdfEof>>(found);
  if (!eof || !eof->startxref) return FormatOutcome::damage(code::no_startxref);
  const std::uint64_t x = *eof->startxref;
  auto points_at_xref = [](ByteView b) { return find_bytes(b, "xref") || find_bytes(b, "obj"); };
  TRAVOK_READ(at_x, f.read(x, 20));
  if (points_at_xref(at_x)) return FormatOutcome::clean();
  if (const auto shifted = add_u64(*hpos, x)) {
    TRAVOK_READ(at_shifted, f.read(*shifted, 20));
    if (points_at_xref(at_shifted)) return FormatOutcome::clean();
  }
  return FormatOutcome::damage(code::bad_xref);
}

}  // namespace pontra::modules::travok
