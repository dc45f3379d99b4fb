// Matroska and WebM files: the EBML header and the Segment after it, and in depth the DocType.

#include "engine/modules/travok/formats.hpp"

namespace pontra::modules::travok {

using namespace std::string_view_literals;

namespace {

// The variable-length integer at `at`: its length from the leading zeros of the first byte.
std::optional<EbmlSize> vint_at(ByteView b, std::size_t at) noexcept {
  if (at >= b.size() || b[at] == 0) return std::nullopt;
  const std::uint8_t first = b[at];
  const std::uint8_t length = static_cast<std::uint8_t>(__builtin_clz(first) - 24 + 1);
  if (at + length > b.size()) return std::nullopt;
  std::uint64_t value = first & (0xFFu >> length);
  for (std::size_t i = 1; i < length; ++i) value = value << 8 | b[at + i];
  const std::uint64_t all = length == 8 ? (std::uint64_t(1) << 56) - 1 : (std::uint64_t(1) << (7 * length)) - 1;
  return EbmlSize{value, length, value == all};
}

}  // namespace

std::optional<EbmlSize> ebml_size_at(ByteView bytes) noexcept {
  if (bytes.size() < 5) return std::nullopt;
  return vint_at(bytes, 4);
}

FormatOutcome quick_check_mkv(FileView& f) {
  const std::uint64_t len = f.len();
  if (len < 100) return FormatOutcome::damage(code::too_small);
  TRAVOK_READ(b, f.read(0, 64));
  if (!bytes_are(b, 0, "\x1A\x45\xDF\xA3"sv)) return FormatOutcome::damage(code::no_header);
  const auto e = ebml_size_at(b);
  if (!e || e->unknown) return FormatOutcome::damage(code::bad_structure);
  const auto seg = add_u64(4 + e->length, e->value);
  if (!seg || sat_add(*seg, 12) > len) return FormatOutcome::damage(code::truncated);
  TRAVOK_READ(s, f.read(*seg, 12));
  if (!bytes_are(s, 0, "\x18\x53\x80\x67"sv)) return FormatOutcome::damage(code::bad_structure);
  const auto size = ebml_size_at(s);
  if (!size) return FormatOutcome::damage(code::bad_structure);
  if (size->unknown) return FormatOutcome::clean();
  return sat_add(*seg + 4 + size->length, size->value) > len ? FormatOutcome::damage(code::truncated)
                                                             : FormatOutcome::clean();
}

FormatOutcome deep_check_mkv(FileView& f) {
  TRAVOK_READ(b, f.read(0, 1024));
  const auto e = ebml_size_at(b);
  if (!e) return FormatOutcome::clean();
  const std::uint64_t end = std::min<std::uint64_t>(b.size(), sat_add(4 + e->length, e->value));
  if (end < 2) return FormatOutcome::clean();
  const auto q = find_bytes(ByteView(b).first(static_cast<std::size_t>(end)), "\x42\x82"sv);
  if (!q) return FormatOutcome::clean();
  const std::size_t at = *q + 2;
  if (at >= b.size()) return FormatOutcome::clean();
  const auto size = vint_at(b, at);
  if (!size) return FormatOutcome::clean();
  const std::size_t data = at + size->length;
  if (size->value > b.size() - data) return FormatOutcome::clean();
  const std::string_view doctype(reinterpret_cast<const char*>(b.data()) + data, size->value);
  return doctype == "webm" || doctype == "matroska" ? FormatOutcome::clean()
                                                    : FormatOutcome::damage(code::format_mismatch);
}

}  // namespace pontra::modules::travok
