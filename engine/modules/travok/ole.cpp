// Compound (OLE) Office documents: the header, and in depth the DIFAT and FAT chains and the directory, which
// must name the main stream of the document's kind. FAT entries are read one chain step at a time, so a header
// claiming a huge FAT costs nothing until the chain reaches it.

#include <unordered_set>

#include "engine/modules/travok/formats.hpp"

namespace pontra::modules::travok {

using namespace std::string_view_literals;

namespace {

constexpr std::string_view kSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv;
constexpr std::uint32_t kLastSector = 0xFFFFFFF9;
// The most FAT sectors a file may declare; a DIFAT listing more is not followed further.
constexpr std::size_t kMaxFatSectors = 1'048'576;

bool is_text_byte(std::uint8_t c) { return (c >= 0x20 && c <= 0x7E) || c == 9 || c == 10 || c == 13; }

// Whether the UTF-16 units spell `name`, ignoring ASCII case (no other unit can match an ASCII name).
bool units_equal(const std::vector<std::uint16_t>& units, std::string_view name) {
  if (units.size() != name.size()) return false;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint16_t u = units[i];
    char c = name[i];
    if (u >= 'A' && u <= 'Z') u = u - 'A' + 'a';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (u != static_cast<std::uint8_t>(c)) return false;
  }
  return true;
}

}  // namespace

FormatOutcome quick_check_ole(FileView& f, Kind kind) {
  const std::uint64_t len = f.len();
  if (len < 20) return FormatOutcome::damage(code::too_small);
  TRAVOK_READ(b, f.read(0, 512));
  if (bytes_are(b, 0, kSignature)) {
    if (b.size() < 512) return FormatOutcome::damage(code::truncated);
    const unsigned shift = le16(b, 30);
    if (le16(b, 28) != 0xFFFE || (shift != 9 && shift != 12) || le16(b, 32) != 6 || read_le32(b, 44) == 0)
      return FormatOutcome::damage(code::bad_structure);
    const std::uint32_t dir = read_le32(b, 48);
    if (dir > kLastSector) return FormatOutcome::damage(code::bad_structure);
    return ((std::uint64_t(dir) + 1) << shift) >= len ? FormatOutcome::damage(code::truncated) : FormatOutcome::clean();
  }
  if (kind == Kind::ppt) return FormatOutcome::damage(code::no_header);
  std::size_t text = 0;
  for (std::uint8_t c : b) text += is_text_byte(c);
  return 2 * text > b.size() ? FormatOutcome::clean() : FormatOutcome::damage(code::no_header);
}

FormatOutcome deep_check_ole(FileView& f, Kind kind) {
  const std::uint64_t len = f.len();
  TRAVOK_READ(h, f.read(0, 512));
  if (h.size() < 512 || !bytes_are(h, 0, kSignature)) return FormatOutcome::clean();
  const unsigned shift = h[30] & 63;
  if (shift != 9 && shift != 12) return FormatOutcome::damage(code::bad_structure);
  const std::size_t sector_size = std::size_t(1) << shift;
  const std::size_t per_sector = sector_size / 4;
  if (read_le32(h, 44) > kMaxFatSectors) return FormatOutcome::damage(code::bad_structure);
  std::uint32_t difat_count = read_le32(h, 72);
  if (difat_count > (len >> shift)) return FormatOutcome::damage(code::bad_structure);

  std::vector<std::uint32_t> fat_sectors = collect_sector_numbers(ByteView(h).subspan(76, 109 * 4));
  std::uint32_t s = read_le32(h, 68);
  if (difat_count > 0 && s <= kLastSector) {
    std::unordered_set<std::uint32_t> seen;
    for (;;) {
      if (!f.context_ok()) return FormatOutcome::interrupted();
      if (!seen.insert(s).second) return FormatOutcome::damage(code::bad_structure);
      const std::uint64_t off = (std::uint64_t(s) + 1) << shift;
      if (off >= len) return FormatOutcome::damage(code::truncated);
      TRAVOK_READ(sector, read_padded(f.fd(), off, sector_size));
      const auto entries = collect_sector_numbers(ByteView(sector).first(sector_size - 4));
      fat_sectors.insert(fat_sectors.end(), entries.begin(), entries.end());
      if (fat_sectors.size() >= kMaxFatSectors) {
        fat_sectors.resize(kMaxFatSectors);
        break;
      }
      if (--difat_count == 0) break;
      s = read_le32(sector, sector_size - 4);
      if (s > kLastSector) break;
    }
  }
  // Every FAT sector must lie within the file; its entries are read when a chain step needs them.
  for (std::uint32_t sector : fat_sectors)
    if (((std::uint64_t(sector) + 1) << shift) >= len) return FormatOutcome::damage(code::truncated);
  const std::uint64_t fat_entries = std::uint64_t(fat_sectors.size()) * per_sector;
  // FAT entries through a window of their own, so that they and the directory do not evict each other.
  FileView fat_view(f.fd(), len, f.ctx());
  auto fat_at = [&](std::uint32_t index) -> IoResult<std::uint32_t> {
    const std::uint64_t sector_off = (std::uint64_t(fat_sectors[index / per_sector]) + 1) << shift;
    auto r = fat_view.at(sector_off + 4 * (index % per_sector), 4);
    if (!r) return crypto::Unexpected<int>(r.error());
    return r->size() < 4 ? 0xFFFFFFFFu : read_le32(*r, 0);
  };

  std::vector<std::string_view> wanted;
  if (kind == Kind::doc)
    wanted = {"WordDocument"};
  else if (kind == Kind::xls)
    wanted = {"Workbook", "Book"};
  else
    wanted = {"PowerPoint Document"};

  std::uint32_t d = read_le32(h, 48);
  if (d > kLastSector) return FormatOutcome::damage(code::not_office_document);
  // A chain that comes back to a sector loops; Brent's cycle test finds it within twice the loop's reach, in
  // place of walking as many steps as the FAT has entries.
  std::uint32_t tortoise = d;
  std::uint64_t power = 1, lam = 0;
  Bytes dir;
  for (std::uint64_t steps = 0;; ++steps) {
    if (d >= fat_entries || steps > fat_entries) return FormatOutcome::damage(code::bad_structure);
    if (!f.step()) return FormatOutcome::interrupted();
    const std::uint64_t off = (std::uint64_t(d) + 1) << shift;
    if (off >= len) return FormatOutcome::damage(code::truncated);
    TRAVOK_READ(got, f.at(off, sector_size));
    dir.assign(got.begin(), got.end());
    dir.resize(sector_size, 0xFF);
    for (std::size_t at = 0; at + 128 <= dir.size(); at += 128) {
      const ByteView entry = ByteView(dir).subspan(at, 128);
      const std::size_t name_bytes = std::min<std::size_t>(le16(entry, 64), 64) & ~std::size_t(1);
      const auto units = utf16_name_units(entry.first(name_bytes), 2);
      for (std::string_view name : wanted)
        if (units_equal(units, name)) return FormatOutcome::clean();
    }
    TRAVOK_READ(next, fat_at(d));
    d = next;
    if (d > kLastSector) return FormatOutcome::damage(code::not_office_document);
    if (d == tortoise) return FormatOutcome::damage(code::bad_structure);
    if (++lam == power) {
      tortoise = d;
      power <<= 1;
      lam = 0;
    }
  }
}

}  // namespace pontra::modules::travok
