// TIFF files (and the raw camera files built on it): the header and first directory, and in depth the chain of
// directories with the extents of their strips and tiles.

#include "engine/modules/travok/formats.hpp"

namespace pontra::modules::travok {

namespace {

std::uint16_t u16(ByteView b, std::size_t at, bool be) { return be ? be16(b, at) : le16(b, at); }
std::uint32_t u32(ByteView b, std::size_t at, bool be) { return be ? be32(b, at) : read_le32(b, at); }

constexpr std::uint32_t kMaxValues = 1'048'576;
constexpr int kMaxDirectories = 64;

}  // namespace

FormatOutcome quick_check_tiff(FileView& f) {
  const std::uint64_t len = f.len();
  if (len < 16) return FormatOutcome::damage(code::too_small);
  TRAVOK_READ(b, f.read(0, 8));
  if (b.size() < 8 || !((b[0] == 'I' && b[1] == 'I') || (b[0] == 'M' && b[1] == 'M')))
    return FormatOutcome::damage(code::no_header);
  const bool be = b[0] == 'M';
  if (u16(b, 2, be) == 43) return FormatOutcome::clean();
  const std::uint64_t ifd = u32(b, 4, be);
  if (ifd < 8 || ifd + 2 > len) return FormatOutcome::damage(code::bad_ifd);
  TRAVOK_READ(n, f.read(ifd, 2));
  if (n.size() < 2 || u16(n, 0, be) == 0) return FormatOutcome::damage(code::bad_ifd);
  return ifd + 12 * std::uint64_t(u16(n, 0, be)) + 6 > len ? FormatOutcome::damage(code::truncated)
                                                           : FormatOutcome::clean();
}

IoResult<std::vector<std::uint64_t>> tiff_entry_values(ByteView entry, bool be, FileView& f) {
  const std::uint16_t type = u16(entry, 2, be);
  const std::uint32_t count = std::min(u32(entry, 4, be), kMaxValues);
  const std::size_t elem = type == 3 ? 2 : 4;
  const std::size_t size = std::size_t(count) * elem;
  Bytes data;
  if (size <= 4) {
    data.assign(entry.begin() + 8, entry.begin() + 8 + size);
  } else {
    auto r = f.read(u32(entry, 8, be), size);
    if (!r) return crypto::Unexpected<int>(r.error());
    data = std::move(*r);
  }
  std::vector<std::uint64_t> values;
  values.reserve(data.size() / elem);
  for (std::size_t at = 0; at + elem <= data.size(); at += elem)
    values.push_back(elem == 2 ? u16(data, at, be) : u32(data, at, be));
  return values;
}

FormatOutcome deep_check_tiff(FileView& f) {
  const std::uint64_t len = f.len();
  TRAVOK_READ(b, f.read(0, 8));
  if (b.size() < 2 || !((b[0] == 'I' && b[1] == 'I') || (b[0] == 'M' && b[1] == 'M'))) return FormatOutcome::clean();
  const bool be = b[0] == 'M';
  if (b.size() < 8) return FormatOutcome::damage(code::bad_ifd);
  if (u16(b, 2, be) == 43) return FormatOutcome::clean();
  std::uint64_t ifd = u32(b, 4, be);
  for (int visited = 0; visited < kMaxDirectories; ++visited) {
    if (!f.context_ok()) return FormatOutcome::interrupted();
    if (ifd == 0) return FormatOutcome::clean();
    if (ifd + 2 > len) return FormatOutcome::damage(code::bad_ifd);
    TRAVOK_READ(nb, f.read(ifd, 2));
    if (nb.size() < 2) return FormatOutcome::damage(code::bad_ifd);
    const std::uint64_t n = u16(nb, 0, be);
    if (ifd + 12 * n + 6 > len) return FormatOutcome::damage(code::truncated);
    TRAVOK_READ(entries, f.read(ifd + 2, static_cast<std::size_t>(12 * n + 4)));
    if (entries.size() < 12 * n + 4) return FormatOutcome::damage(code::truncated);
    const ByteView view(entries);
    auto find = [&](std::uint16_t tag) -> std::optional<ByteView> {
      for (std::size_t i = 0; i < n; ++i)
        if (u16(view, 12 * i, be) == tag) return view.subspan(12 * i, 12);
      return std::nullopt;
    };
    for (const auto& [offsets_tag, counts_tag] : {std::pair<std::uint16_t, std::uint16_t>{273, 279}, {324, 325}}) {
      const auto oe = find(offsets_tag);
      const auto ce = find(counts_tag);
      if (!oe || !ce) continue;
      TRAVOK_READ(offsets, tiff_entry_values(*oe, be, f));
      TRAVOK_READ(counts, tiff_entry_values(*ce, be, f));
      if (offsets.size() != counts.size()) return FormatOutcome::damage(code::truncated);
      for (std::size_t i = 0; i < offsets.size(); ++i)
        if (sat_add(offsets[i], counts[i]) > len) return FormatOutcome::damage(code::truncated);
    }
    ifd = u32(view, static_cast<std::size_t>(12 * n), be);
  }
  return FormatOutcome::clean();
}

}  // namespace pontra::modules::travok
