// ZIP archives and OOXML documents: the end record and central directory with every local header (quick), and
// every stored or deflated entry decoded with its size and CRC-32 checked (deep).

#include <zlib.h>

#include "engine/modules/travok/formats.hpp"

namespace pontra::modules::travok {

using namespace std::string_view_literals;

namespace {

constexpr std::size_t kTailSearch = 65557;
constexpr std::uint64_t kMaxDirectory = 67'108'864;

bool lower_starts(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::variant<FormatOutcome, ZipNotChecked, ZipDirectory> zip_read_central_directory(FileView& f) {
  const std::uint64_t len = f.len();
  const std::uint64_t from = len > kTailSearch ? len - kTailSearch : 0;
  auto tail = f.read(from, static_cast<std::size_t>(len - from));
  if (!tail) return FormatOutcome::io_error(tail.error());
  const auto at = rfind_bytes(*tail, "PK\x05\x06"sv);
  if (!at || tail->size() - *at < 22) {
    auto head = f.read(0, 2);
    if (!head) return FormatOutcome::io_error(head.error());
    return FormatOutcome::damage(bytes_are(*head, 0, "PK") ? code::no_end_of_directory : code::no_header);
  }
  const ByteView rec = ByteView(*tail).subspan(*at, 22);
  const std::uint64_t record_at = from + *at;
  const std::uint16_t entries = le16(rec, 10);
  const std::uint32_t size = read_le32(rec, 12);
  const std::uint32_t offset = read_le32(rec, 16);
  if (size > kMaxDirectory || entries == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF) return ZipNotChecked{};
  if (std::uint64_t(offset) + size > record_at) return FormatOutcome::damage(code::bad_directory);
  std::uint64_t shift = record_at - (std::uint64_t(offset) + size);
  if (size == 0) {
    shift = 0;
  } else {
    auto sig = f.read(offset, 4);
    if (!sig) return FormatOutcome::io_error(sig.error());
    if (bytes_are(*sig, 0, "PK\x01\x02"sv)) shift = 0;
  }
  auto dir = f.read(offset + shift, size);
  if (!dir) return FormatOutcome::io_error(dir.error());
  return ZipDirectory{std::move(*dir), entries, shift};
}

FormatOutcome quick_check_zip(FileView& f, bool office) {
  auto read = zip_read_central_directory(f);
  if (auto* o = std::get_if<FormatOutcome>(&read)) return *o;
  if (std::holds_alternative<ZipNotChecked>(read)) return FormatOutcome::clean();
  const auto& zd = std::get<ZipDirectory>(read);
  const ByteView dir(zd.bytes);
  bool rels = false, types = false, main = false;
  std::uint64_t walked = 0;
  std::size_t p = 0;
  while (dir.size() - p >= 46) {
    if (!f.step()) return FormatOutcome::interrupted();
    if (!bytes_are(dir, p, "PK\x01\x02"sv)) return FormatOutcome::damage(code::bad_directory);
    const std::size_t name_len = le16(dir, p + 28);
    if (dir.size() - p - 46 < name_len) return FormatOutcome::damage(code::bad_directory);
    const std::string_view name(reinterpret_cast<const char*>(dir.data()) + p + 46, name_len);
    std::string lower(name);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    rels = rels || lower == "_rels/.rels";
    types = types || lower == "[content_types].xml";
    main = main || lower_starts(lower, "word/document") || lower_starts(lower, "xl/workbook") ||
           lower_starts(lower, "ppt/presentation");
    const std::uint32_t local = read_le32(dir, p + 42);
    if (local != 0xFFFFFFFF) {
      const auto at = add_u64(local, zd.shift);
      if (!at) return FormatOutcome::damage(code::bad_local_header);
      TRAVOK_READ(sig, f.at(*at, 4));
      if (!bytes_are(sig, 0, "PK\x03\x04"sv)) return FormatOutcome::damage(code::bad_local_header);
    }
    ++walked;
    p += 46 + name_len + le16(dir, p + 30) + le16(dir, p + 32);
    if (p > dir.size()) break;
  }
  if (walked % 65536 != zd.entries) return FormatOutcome::damage(code::bad_directory);
  if (office && !(rels && types && main)) return FormatOutcome::damage(code::not_office_document);
  return FormatOutcome::clean();
}

namespace {

struct Inflater {
  z_stream z{};
  bool ready = false;
  Inflater() { ready = inflateInit2(&z, -15) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

// Decodes one entry of `csize` bytes at `data`: its decoded length must be `usize` and its CRC-32 `crc`.
FormatOutcome check_entry(FileView& f, std::uint64_t data, std::uint64_t csize, std::uint64_t usize, std::uint32_t crc,
                          bool deflated, Bytes& buf, Bytes& out) {
  uLong sum = crc32(0, nullptr, 0);
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  if (!deflated) {
    while (done < csize) {
      if (!f.context_ok()) return FormatOutcome::interrupted();
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, csize - done));
      TRAVOK_READ(block, f.read_block(data + done, n, buf));
      if (block.empty()) return FormatOutcome::damage(code::bad_checksum);
      done += block.size();
      total += block.size();
      if (total > usize) return FormatOutcome::damage(code::bad_checksum);
      sum = crc32(sum, block.data(), static_cast<uInt>(block.size()));
    }
  } else {
    Inflater inf;
    if (!inf.ready) return FormatOutcome::io_error(ENOMEM);
    out.resize(kBlock);
    bool end = false;
    while (!end) {
      if (!f.context_ok()) return FormatOutcome::interrupted();
      if (done >= csize) return FormatOutcome::damage(code::bad_checksum);  // the data ends inside the stream
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, csize - done));
      TRAVOK_READ(in, f.read_block(data + done, n, buf));
      if (in.empty()) return FormatOutcome::damage(code::bad_checksum);
      done += in.size();
      inf.z.next_in = const_cast<Bytef*>(in.data());
      inf.z.avail_in = static_cast<uInt>(in.size());
      do {
        inf.z.next_out = out.data();
        inf.z.avail_out = static_cast<uInt>(out.size());
        const int r = inflate(&inf.z, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return FormatOutcome::damage(code::bad_checksum);
        const std::size_t produced = out.size() - inf.z.avail_out;
        total += produced;
        if (total > usize) return FormatOutcome::damage(code::bad_checksum);
        sum = crc32(sum, out.data(), static_cast<uInt>(produced));
        if (r == Z_STREAM_END) {
          end = true;
          break;
        }
        if (r == Z_BUF_ERROR) break;
      } while (inf.z.avail_in > 0 || inf.z.avail_out == 0);
    }
  }
  return total != usize || sum != crc ? FormatOutcome::damage(code::bad_checksum) : FormatOutcome::clean();
}

}  // namespace

FormatOutcome deep_check_zip(FileView& f) {
  const std::uint64_t len = f.len();
  TRAVOK_READ(head, f.read(0, 8));
  if (head.size() == 8 && bytes_are(head, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) return FormatOutcome::clean();
  auto read = zip_read_central_directory(f);
  if (auto* o = std::get_if<FormatOutcome>(&read)) return o->is_io_error() ? *o : FormatOutcome::clean();
  if (std::holds_alternative<ZipNotChecked>(read)) return FormatOutcome::clean();
  const auto& zd = std::get<ZipDirectory>(read);
  const ByteView dir(zd.bytes);
  Bytes in_buf, out_buf;
  std::size_t p = 0;
  while (p + 46 <= dir.size()) {
    if (!f.context_ok()) return FormatOutcome::interrupted();
    const std::size_t next = p + 46 + le16(dir, p + 28) + le16(dir, p + 30) + le16(dir, p + 32);
    const std::uint16_t flags = le16(dir, p + 8);
    const std::uint16_t method = le16(dir, p + 10);
    const std::uint32_t csize = read_le32(dir, p + 20);
    const std::uint32_t usize = read_le32(dir, p + 24);
    const std::uint32_t local = read_le32(dir, p + 42);
    if ((flags & 1) || (method != 0 && method != 8) || csize == 0xFFFFFFFF || usize == 0xFFFFFFFF ||
        local == 0xFFFFFFFF) {
      p = next;
      continue;
    }
    const std::uint32_t crc = read_le32(dir, p + 16);
    const auto l = add_u64(local, zd.shift);
    if (!l) return FormatOutcome::damage(code::bad_local_header);
    TRAVOK_READ(lh, f.read(*l, 30));
    if (lh.size() < 30) return FormatOutcome::damage(code::bad_local_header);
    const std::uint64_t data = *l + 30 + le16(lh, 26) + le16(lh, 28);
    if (sat_add(data, csize) > len) return FormatOutcome::damage(code::truncated);
    TRAVOK_TRY(check_entry(f, data, csize, usize, crc, method == 8, in_buf, out_buf));
    p = next;
  }
  return FormatOutcome::clean();
}

}  // namespace pontra::modules::travok
